/* runtime/src/statements.cpp: the semantics of `except` and `with` blocks for C++ bodies */
#include <kerlox_rt/statements.h>
#include <kerlox_rt/values.h>

namespace kx {

nb::python_error caught_error() {
    set_error_from_exception();
    return nb::python_error();
}

HandlingScope::HandlingScope(const nb::python_error &error) {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    PyObject *value = error.value().ptr();
    PyErr_SetExcInfo(Py_NewRef(Py_TYPE(value)), Py_NewRef(value), PyException_GetTraceback(value));
}

HandlingScope::~HandlingScope() { PyErr_SetExcInfo(type_, value_, traceback_); }

bool exit_with_error(nb::handle manager, nb::handle exit, const nb::python_error &error) {
    HandlingScope handling(error);
    PyObject *traceback = PyException_GetTraceback(error.value().ptr());
    nb::object tb = traceback ? nb::steal(traceback) : nb::none();
    return truthy(call{exit, manager, error.type(), error.value(), tb});
}

} // namespace kx
