/* runtime/src/sites.h: where native code shows itself to Python's tools (inside the runtime) */
#pragma once
#include <kerlox_rt/coroutine.h>
#include <source_location>

namespace kx {

/// What Python's tools are shown of a coroutine or a generator: its names, the definition of the method that
/// made it, and the frame shown last (made when first asked for, dropped once the object has ended). `flags`
/// is CO_COROUTINE or CO_GENERATOR.
struct Face {
    Face(const CoroutineNames &names, int flags) noexcept
        : name(nb::borrow(names.name)), qualname(nb::borrow(names.qualname)), where(names.where), flags(flags) {}
    nb::object name;
    nb::object qualname;
    std::source_location where;
    nb::object frame;
    int flags;

    /// Its code object, as `cr_code`/`gi_code` returns it: new, or null with the error set.
    PyObject *code() const noexcept;
    /// Its frame standing at `at`, as `cr_frame`/`gi_frame` returns it: new, or null with the error set. The frame
    /// shown last while it still stands there, else a new one.
    PyObject *frame_at(std::source_location at, bool started) noexcept;
};

/// Add an entry for `qualname` at `where` to the traceback of the error that is set, as a Python frame that the
/// error leaves adds its own. Only the error path calls it.
void add_traceback_entry(PyObject *qualname, std::source_location where) noexcept;

/// Where a coroutine made now was made from, as the interpreter records it while origin tracking is on: a tuple
/// of (file, line, function) for up to `depth` calling frames, innermost first.
PyObject *coroutine_origin(int depth);

} // namespace kx
