/* runtime/src/suspendable.h: what the coroutine and generator objects share (internal to the runtime) */
#pragma once
#include <kerlox_rt/interpreter.h>

namespace kx {

/// Marks an object as executing while alive, and keeps the object alive meanwhile.
class Executing {
public:
    Executing(PyObject *self, bool &flag) : flag_(flag), alive_(nb::borrow(self)) { flag = true; }
    ~Executing() { flag_ = false; }
    Executing(const Executing &) = delete;
    Executing &operator=(const Executing &) = delete;
private:
    bool &flag_;
    nb::object alive_;
};

/// Refuse a throw() call of other than one to three arguments, with the interpreter's text.
bool check_throw_arguments(Py_ssize_t nargs);

/// Set the error that throw(typ, val, tb) names, normalised as the interpreter does; false (with a
/// TypeError set) when the arguments name no exception.
bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb);

/// A StopIteration leaving a body would read as its end: make it a RuntimeError, as the interpreter does.
void forbid_stop_iteration(const char *kind);

/// Whether `o` is one of the runtime's coroutine objects, and whether such a one is suspended in an await of
/// its own (it belongs to its awaiter then).
bool is_runtime_coroutine(PyObject *o);
bool runtime_coroutine_awaited(PyObject *o);

} // namespace kx
