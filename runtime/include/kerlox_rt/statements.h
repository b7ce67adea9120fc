/* kerlox_rt/statements.h: the semantics of `except` and `with` blocks for C++ bodies */
#pragma once
#include "calls.h"

namespace kx {

/// The exception in flight, as a Python error (call inside a catch block only).
KX_API nb::python_error caught_error();

/// While alive, `error` is the exception being handled, so errors raised meanwhile carry it as
/// their context, as inside an `except` block.
class HandlingScope {
public:
    KX_API explicit HandlingScope(const nb::python_error &error);
    KX_API ~HandlingScope();
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    PyObject *type_, *value_, *traceback_;  // the exception handled outside this scope
};

/// `manager.<name>` as the `with` statement looks it up: on the type, bound to the manager as its descriptor
/// binds it (a function, a classmethod, a staticmethod, any descriptor); AttributeError(name) when missing.
KX_API nb::object special_method(nb::handle manager, nb::handle name);

/// Call the bound `__exit__` for an error; true when the manager suppresses it.
KX_API bool exit_with_error(nb::handle exit, const nb::python_error &error);

/// `with manager as value: body(value)`: the exit runs also when the body fails.
template <class Body> void with_context(nb::handle manager, Body &&body) {
    nb::object enter = special_method(manager, "__enter__"_n);
    nb::object exit = special_method(manager, "__exit__"_n);
    nb::object value = call{enter};
    try {
        body(value);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        nb::python_error error = caught_error();
        if (!exit_with_error(exit, error))
            throw error;
        return;
    }
    call{exit, Py_None, Py_None, Py_None};
}

} // namespace kx
