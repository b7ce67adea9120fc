/* runtime/src/sites.h: where native code shows itself to Python's tools (inside the runtime) */
#pragma once
#include <kerlox_rt/errors.h>
#include <source_location>

namespace kx {

/// A coroutine's or generator's code object, as its `cr_code`/`gi_code` getter returns it (new, or null with
/// the error set).
PyObject *shown_code(PyObject *name, std::source_location where, int flags) noexcept;

/// A coroutine's or generator's frame standing at `at`, as its `cr_frame`/`gi_frame` getter returns it (new, or
/// null with the error set): `shown`, the frame it showed last, while that still stands there; else a new one,
/// which becomes `shown`.
PyObject *shown_frame(nb::object &shown, PyObject *name, std::source_location at, int flags, bool started) noexcept;

/// Add an entry for `qualname` at `where` to the traceback of the error that is set, as a Python frame that the
/// error leaves adds its own. Only the error path calls it.
void add_traceback_entry(PyObject *qualname, std::source_location where) noexcept;

/// Where a coroutine made now was made from, as the interpreter records it while origin tracking is on: a tuple
/// of (file, line, function) for up to `depth` calling frames, innermost first.
PyObject *coroutine_origin(int depth);

} // namespace kx
