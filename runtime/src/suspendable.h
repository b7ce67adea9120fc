/* runtime/src/suspendable.h: what the coroutine and generator objects share (internal to the runtime) */
#pragma once
#include <kerlox_rt/coroutine.h>
#include <kerlox_rt/interpreter.h>
#include "objects.h"
#include "sites.h"
#include <utility>

namespace kx {

/// Marks an object as executing while alive, and keeps the object alive meanwhile. Its frame, if one was shown,
/// stands executing meanwhile (frame.clear() refuses it then), and after where `*at` says (as for Face::follow),
/// suspended, unless the object ended meanwhile and untied it.
class Executing {
public:
    Executing(PyObject *self, bool &flag, Face &face, const std::source_location *at)
        : flag_(flag), face_(face), at_(at), alive_(nb::borrow(self)) {
        flag = true;
        face.stand(Standing::executing);
    }
    ~Executing() {
        flag_ = false;
        face_.follow(at_ ? *at_ : std::source_location(), Standing::suspended);
    }
    Executing(const Executing &) = delete;
    Executing &operator=(const Executing &) = delete;
private:
    bool &flag_;
    Face &face_;
    const std::source_location *at_;
    nb::object alive_;
};

/// `__name__` and `__qualname__`: texts, set to texts only, as a compiled coroutine's or generator's.
template <class State, nb::object Face::*text> PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef((Object<State>::of(self).face.*text).ptr());
}
template <class State, nb::object Face::*text> int set_name(PyObject *self, PyObject *value, void *closure) {
    return set_name_text(Object<State>::of(self).face.*text, value, (const char *) closure);
}

/// `cr_code` and `gi_code`: a body runs in no Python frame; its code is its function's, as a compiled one's is.
template <class State> PyObject *get_code(PyObject *self, void *) {
    return Py_NewRef(maker_of(Object<State>::of(self).face.function).code);
}

/// Where a coroutine or generator stands, for its frame: executing, not started, or suspended.
inline Standing standing_of(bool running, bool started) {
    return running ? Standing::executing : started ? Standing::suspended : Standing::created;
}

/// Refuse a throw() call of other than one to three arguments, with the interpreter's text.
bool check_throw_arguments(Py_ssize_t nargs);

/// Set the error that throw(typ, val, tb) names, normalised as the interpreter does; false (with a
/// TypeError set) when the arguments name no exception.
bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb);

/// A StopIteration leaving a body would read as its end: make it a RuntimeError, as the interpreter does.
void forbid_stop_iteration(const char *kind);

/// Send `arg` into `awaited` (held here through the send, which may run any code): what it yields goes to `out`, and
/// it is the awaited iterator of `driver` from then on; when it ends, its value or error is kept for the body, and
/// it is let go.
inline PySendResult send_to_awaited(Driver &driver, nb::object awaited, PyObject *arg, PyObject **out) {
    PyObject *result = nullptr;
    // As PyIter_Send takes it, by the send slot straight away where the iterator has one.
    PyAsyncMethods *am = Py_TYPE(awaited.ptr())->tp_as_async;
    PySendResult r = am && am->am_send ? am->am_send(awaited.ptr(), arg, &result)
                                       : PyIter_Send(awaited.ptr(), arg, &result);
    if (r == PYGEN_NEXT) [[likely]] {
        driver.awaited_iter = std::move(awaited);
        *out = result;
        return r;
    }
    driver.awaited_iter.reset();
    if (r == PYGEN_RETURN)
        driver.resume_value = nb::steal(result);
    else
        driver.resume_error.emplace();
    return r;
}

/// Whether `o` is one of the runtime's coroutine objects.
inline bool is_runtime_coroutine(PyObject *o) { return Py_TYPE(o) == runtime_types.coroutine.type; }
/// Whether an `await` may take a runtime coroutine, as the interpreter's await takes a coroutine: not when it is
/// suspended in an await of its own (it belongs to its awaiter then; false, with the error set).
bool ready_for_await(PyObject *o);

} // namespace kx
