/* runtime/src/statements.cpp: the semantics of `except` and `with` blocks for C++ bodies */
#include <kerlox_rt/statements.h>
#include <kerlox_rt/values.h>

namespace kx {

// Must run inside a catch: it sets the exception being handled as the Python error, which the
// python_error constructor then fetches, so the result carries that error.
nb::python_error caught_error() {
    set_error_from_exception();
    return nb::python_error();
}

// Saves the handled-exception triple (new references) and makes `error` the one being handled, so
// code inside sees it in sys.exc_info(); the destructor hands the saved references back.
HandlingScope::HandlingScope(const nb::python_error &error) {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    PyObject *value = error.value().ptr();
    PyErr_SetExcInfo(Py_NewRef(Py_TYPE(value)), Py_NewRef(value), PyException_GetTraceback(value));
}

HandlingScope::~HandlingScope() { PyErr_SetExcInfo(type_, value_, traceback_); }

// Looks the name up on the type, not the instance, as the interpreter looks up special methods; a
// miss with no error set becomes AttributeError(name).
nb::object special_method(nb::handle manager, nb::handle name) {
    PyTypeObject *type = Py_TYPE(manager.ptr());
    PyObject *found = interpreter::type_lookup(type, name.ptr());  // borrowed
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_AttributeError, name.ptr());
        rethrow_python_error();
    }
    nb::object attribute = nb::borrow(found);
    // A descriptor is bound to `manager` and its type, as a method call binds it; anything else is
    // returned unbound.
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (!bind)
        return attribute;
    PyObject *bound = bind(found, manager.ptr(), (PyObject *) type);
    if (!bound)
        rethrow_python_error();
    return nb::steal(bound);
}

// Calls exit(type, value, traceback) while `error` is being handled; the traceback is None when
// there is none, and a true result means the error is swallowed.
bool exit_with_error(nb::handle exit, const nb::python_error &error) {
    HandlingScope handling(error);
    PyObject *traceback = PyException_GetTraceback(error.value().ptr());
    nb::object tb = traceback ? nb::steal(traceback) : nb::none();
    return truthy(call{exit, error.type(), error.value(), tb});
}

} // namespace kx
