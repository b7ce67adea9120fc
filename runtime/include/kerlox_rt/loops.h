/* kerlox_rt/loops.h: `for item in iterable:` as the interpreter runs it */
#pragma once
#include <iterator>
#include "held.h"

namespace kx {

/// `for item in iterable:`, as a range: `for (nb::handle item : each(iterable))`. The iterator is taken once,
/// as `iter(iterable)` takes it; an exact list or tuple is walked by index with its size read at each step, as
/// its own iterator walks it, so no iterator object is made. The loop's state is held, so a body may await
/// inside the loop; each item is owned by the loop until the next step.
class Each {
public:
    explicit Each(nb::handle iterable) : index_(0) {
        if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr()))
            source_ = nb::borrow(iterable);
        else
            take_iterator(iterable);
    }
    Each(const Each &) = delete;
    Each &operator=(const Each &) = delete;

    struct Cursor {
        Each *loop;
        nb::handle operator*() const { return loop->item_; }
        Cursor &operator++() {
            loop->advance();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return loop->item_.is_valid(); }
    };
    Cursor begin() {
        advance();
        return {this};
    }
    std::default_sentinel_t end() const { return {}; }

    /// Step to the next item; false when the loop has ended.
    [[gnu::always_inline]] bool advance() {
        if (index_ < 0)
            return advance_iterator();
        PyObject *sequence = source_.ptr();
        bool is_list = PyList_CheckExact(sequence);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
        if (index_ >= size) {
            item_.reset();
            return false;
        }
        item_ = nb::borrow(is_list ? PyList_GET_ITEM(sequence, index_) : PyTuple_GET_ITEM(sequence, index_));
        ++index_;
        return true;
    }

private:
    KX_API bool advance_iterator();
    KX_API void take_iterator(nb::handle iterable);
    Held source_;         // the list or tuple walked by index, or the iterator
    Held item_;           // the current item; unset once the loop has ended
    Py_ssize_t index_;    // the next index into the list or tuple; -1 when walking an iterator
};

inline Each each(nb::handle iterable) { return Each(iterable); }

} // namespace kx
