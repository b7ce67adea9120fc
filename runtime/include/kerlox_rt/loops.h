/* kerlox_rt/loops.h: `for item in iterable:` as the interpreter runs it */
#pragma once
#include <iterator>
#include <source_location>
#include <utility>
#include "held.h"

namespace kx {

namespace detail {
/// What makes a loop a range: begin() takes the first step; the cursor shows `loop.current()` and steps by
/// `loop.advance()`, while `loop.going()`.
template <class Loop> class LoopRange {
public:
    struct Cursor {
        Loop *loop;
        decltype(auto) operator*() const { return loop->current(); }
        Cursor &operator++() {
            loop->advance();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return loop->going(); }
    };
    Cursor begin() {
        auto *loop = static_cast<Loop *>(this);
        loop->advance();
        return {loop};
    }
    std::default_sentinel_t end() const { return {}; }
};
} // namespace detail

/// `for item in iterable:`, as a range: `for (nb::handle item : each(iterable))`. The iterator is taken once,
/// as `iter(iterable)` takes it; an exact list or tuple is walked by index with its size read at each step, as
/// its own iterator walks it, so no iterator object is made. The loop's state is held, so a body may await
/// inside the loop; each item is owned by the loop until the next step.
class Each : public detail::LoopRange<Each> {
public:
    /// The loop of a `for` at `where`, which its errors name.
    explicit Each(nb::handle iterable, Site where = Site::current()) : index_(0), where_(where) {
        if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr()))
            source_ = nb::borrow(iterable);
        else
            take_iterator(iterable);
    }
    Each(const Each &) = delete;
    Each &operator=(const Each &) = delete;

    nb::handle current() const { return item_; }
    bool going() const { return item_.is_valid(); }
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
    std::source_location where_;
};

inline Each each(nb::handle iterable, Site where = Site::current()) { return Each(iterable, where); }

namespace detail {
/// The (key, value) a walk over a dict stands at, owned. It is set only from both borrowed references at once,
/// and holds the new ones before it drops the old: dropping a key or a value may run a finaliser that removes
/// the entry the borrowed ones point at, as the dict's own iterator guards against.
class HeldPair {
public:
    /// Stand at the entry whose borrowed `key` and `value` a walk found; nothing runs between finding and taking.
    void take(PyObject *key, PyObject *value) noexcept {
        nb::object next_key = nb::borrow(key), next_value = nb::borrow(value);
        key_ = std::move(next_key);
        value_ = std::move(next_value);
    }
    /// Stand nowhere: the walk has ended.
    void reset() noexcept {
        key_.reset();
        value_.reset();
    }
    std::pair<nb::handle, nb::handle> get() const { return {key_, value_}; }
    bool is_valid() const { return key_.is_valid(); }

private:
    Held key_;
    Held value_;
};
} // namespace detail

/// `for key, value in mapping.items():` over an exact dict, as a range of (key, value) handles: walked in place,
/// without a view or a pair per item, as the dict's own iterator walks it. A change of its size, or of its keys,
/// while the loop runs fails with the interpreter's error, at the next step, as the iterator's. Its state is held.
class EachItem : public detail::LoopRange<EachItem> {
public:
    /// The loop of a `for` at `where`, which its errors name.
    KX_API explicit EachItem(nb::handle dict, Site where = Site::current());
    EachItem(const EachItem &) = delete;
    EachItem &operator=(const EachItem &) = delete;

    std::pair<nb::handle, nb::handle> current() const { return item_.get(); }
    bool going() const { return item_.is_valid(); }
    /// Step to the next item; false when the loop has ended.
    [[gnu::always_inline]] bool advance() {
        if (PyDict_GET_SIZE(dict_.ptr()) != size_) [[unlikely]]
            changed("dictionary changed size during iteration");
        PyObject *key, *value;  // borrowed: taken together, before anything is dropped
        if (!PyDict_Next(dict_.ptr(), &position_, &key, &value)) {
            item_.reset();
            return false;
        }
        // An entry beyond the ones counted: keys went and others came in their place.
        if (remaining_-- == 0) [[unlikely]]
            changed("dictionary keys changed during iteration");
        item_.take(key, value);
        return true;
    }

private:
    /// End the loop with the interpreter's RuntimeError.
    [[noreturn]] KX_API void changed(const char *what);
    Held dict_;
    detail::HeldPair item_;    // the current item; unset once the loop has ended
    Py_ssize_t position_ = 0;  // where the dict's next entry is looked for
    Py_ssize_t size_;          // its size when the loop began
    Py_ssize_t remaining_;     // the items still to come, by that size
    std::source_location where_;
};

inline EachItem each_item(nb::handle dict, Site where = Site::current()) { return EachItem(dict, where); }

} // namespace kx
