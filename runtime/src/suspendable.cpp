/* runtime/src/suspendable.cpp: what the coroutine and generator objects share */
#include "suspendable.h"

namespace kx {

// Counts outside one to three are refused: 0 gives "at least 1 argument", 4 gives "at most 3
// arguments".
bool check_throw_arguments(Py_ssize_t nargs) {
    if (nargs >= 1 && nargs <= 3)
        return true;
    PyErr_Format(PyExc_TypeError, "throw expected at %s %d argument%s, got %zd", nargs < 1 ? "least" : "most",
                 nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
    return false;
}

// A None traceback counts as none; any other object must be a traceback.
bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None)
        tb = nullptr;
    else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    // An instance stands for its own type and value, so a separate value other than None is
    // refused.
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        val = typ;
        typ = (PyObject *) Py_TYPE(typ);
    } else if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    // PyErr_Restore steals references, so the borrowed arguments are given one each first.
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    PyErr_Restore(typ, val, tb);
    PyObject *t, *v, *b;
    // Normalising turns a class and value into an instance; the traceback is then set on that
    // instance, so it carries it too.
    PyErr_Fetch(&t, &v, &b);
    PyErr_NormalizeException(&t, &v, &b);
    if (b)
        PyException_SetTraceback(v, b);
    PyErr_Restore(t, v, b);
    return true;
}

// Only a StopIteration is replaced, by a RuntimeError naming `kind`, e.g. "generator raised
// StopIteration"; other errors pass unchanged.
void forbid_stop_iteration(const char *kind) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        interpreter::raise_from_current(PyExc_RuntimeError, "%s raised StopIteration", kind);
}

} // namespace kx
