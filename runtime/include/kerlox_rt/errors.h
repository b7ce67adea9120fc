/* kerlox_rt/errors.h: raising Python errors from C++ and the system's type checks */
#pragma once
#include <nanobind/nanobind.h>

// The runtime is one shared library: its functions are exported, its types stay hidden like nanobind's.
#define KX_API __attribute__((visibility("default")))

namespace kx {
namespace nb = nanobind;

/// Set a Python error from a printf-style format (PyErr_Format codes) and throw it.
[[noreturn]] KX_API void raise(PyObject *type, const char *format, ...);

/// `raise error from cause`: `cause` may be an exception, an exception class or None.
[[noreturn]] KX_API void raise_from(nb::object error, nb::object cause);

/// Throw the Python error that is currently set.
[[noreturn]] KX_API void rethrow_python_error();

/// Refuse `value` unless its type is exactly `type` (a subclass and None are refused).
KX_API void check_exact(nb::handle value, PyTypeObject *type, const char *argument);

/// Return `value` when it is exactly of `type` or None, else raise "Expected ..., got ...".
KX_API nb::object check_result(nb::object value, PyTypeObject *type, const char *type_name);

/// Move the C++ exception in flight into the Python error state (C-API boundaries only).
KX_API void set_error_from_exception() noexcept;

} // namespace kx
