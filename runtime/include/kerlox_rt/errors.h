/* kerlox_rt/errors.h: raising Python errors from C++ and the system's type checks */
#pragma once
#include <cxxabi.h>
#include <nanobind/nanobind.h>
#include <source_location>

// The runtime is one shared library: its functions are exported, its types stay hidden like nanobind's.
#define KX_API __attribute__((visibility("default")))

namespace kx {
namespace nb = nanobind;

/// Where code is written: a default argument `Site where = Site::current()` takes the caller's line, which the
/// error path names.
using Site = std::source_location;

/// A Python error thrown where a function's code failed: the traceback entry of the function it leaves names
/// that line, as the entry of a Python frame names the line that raised. Only the error path makes one; a site
/// in the runtime's own code names no line of the function, and the entry falls back to the definition.
class KX_API located_error : public nb::python_error {
public:
    /// The error that is set, failed at `where`.
    explicit located_error(std::source_location where) noexcept : where_(where) {}
    std::source_location where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// A catch-all lets `abi::__forced_unwind` pass first, and rethrows it at once: the C library ends a thread by that
// unwind (the interpreter ends a daemon thread so, without its lock, when it wants the lock back at exit), and a
// handler that swallows it aborts the process. The runtime's libraries let that unwind pass their functions without
// running anything (runtime/src/thread_end.cpp); the rethrow keeps a catch-all right wherever it is compiled.

/// Where the exception in flight failed, when it tells and that is no place in the runtime's own code; no line
/// otherwise (call inside a catch block only).
KX_API std::source_location failure_site();

/// A printf-style format (PyErr_Format codes), and where it is given: the site of the error it raises.
struct Format {
    Format(const char *text, Site where = Site::current()) : text(text), where(where) {}
    const char *text;
    std::source_location where;
};

/// Set a Python error from a format and throw it.
[[noreturn]] KX_API void raise(PyObject *type, Format format, ...);

/// `raise error from cause`: `cause` may be an exception, an exception class or None.
[[noreturn]] KX_API void raise_from(nb::object error, nb::object cause,
                                    Site where = Site::current());

/// Throw the Python error that is currently set, failed at `where`.
[[noreturn]] KX_API void rethrow_python_error(Site where = Site::current());

/// Refuse `value` unless its type is exactly `type` (a subclass and None are refused).
KX_API void check_exact(nb::handle value, PyTypeObject *type, const char *argument,
                        Site where = Site::current());

/// Return `value` when it is exactly of `type` or None, else raise "Expected ..., got ...".
KX_API nb::object check_result(nb::object value, PyTypeObject *type, const char *type_name,
                               Site where = Site::current());

/// Move the C++ exception in flight into the Python error state (C-API boundaries only).
KX_API void set_error_from_exception();

} // namespace kx
