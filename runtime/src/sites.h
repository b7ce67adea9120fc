/* runtime/src/sites.h: where native code shows itself to Python's tools (inside the runtime) */
#pragma once
#include <kerlox_rt/function.h>
#include <kerlox_rt/interpreter.h>
#include <source_location>
#include "types.h"

namespace kx {

using interpreter::Standing;

/// The code object of a function's definition, its `__code__`: its name, file and first line, its parameters as
/// argument counts and names, and `flags` (CO_COROUTINE, CO_GENERATOR or none), as a compiled function's has them.
nb::object definition_code(const FunctionSpec &definition, int flags);

/// What Python's tools are shown of a coroutine or a generator: its names (writable, as a compiled one's), the
/// function whose call made it (its code, globals and definition), and its one frame. The frame is made when first
/// asked for and kept until the object ends, brought up to date in place (its code names the line it stands on),
/// so that a frame read earlier follows the object, and reading it never drops the one shown: a drop may run
/// Python code.
struct Face {
    /// For an object made by a call of `function`, as `maker` tells it.
    Face(nb::handle function, const Maker &maker) noexcept
        : name(nb::borrow(maker.name)), qualname(nb::borrow(maker.qualname)), function(nb::borrow(function)) {}
    nb::object name;
    nb::object qualname;
    nb::object function;
    nb::object frame;
    nb::object tie;  // the frame's tie to its object (it holds nothing); null once untied

    int traverse(const Visit &visit) const { return visit(name, qualname, function, frame); }

    /// The frame, standing at `at` (as for follow()) as `standing` says: new, or null with the error set. Making
    /// it may run Python code (a collection): what `can_run()` says after decides whether it is kept, or None
    /// returned. While the object can run, frame.clear() calls `cleared(owner)`.
    template <class CanRun>
    PyObject *show(PyObject *owner, void (*cleared)(PyObject *), std::source_location at, Standing standing,
                   CanRun can_run) {
        if (!frame.is_valid()) {
            nb::object made_tie;
            nb::object made = make_frame(owner, cleared, made_tie);
            if (!made.is_valid())
                return nullptr;
            if (!can_run()) {  // ended meanwhile
                untie(made_tie);
                Py_RETURN_NONE;
            }
            if (frame.is_valid()) {
                untie(made_tie);  // shown by what ran meanwhile
            } else {
                frame = std::move(made);
                tie = std::move(made_tie);
            }
        }
        follow(at, standing);
        return Py_NewRef(frame.ptr());
    }
    /// Bring the frame, when one was shown, to `at` (the definition when `at` has no line) and `standing`.
    void follow(std::source_location at, Standing standing) {
        if (frame.is_valid()) [[unlikely]]
            follow_frame(at, standing);
    }
    /// Show the frame, when one was shown, standing as `standing` says, where it stands.
    void stand(Standing standing) noexcept {
        if (frame.is_valid())
            interpreter::set_standing((PyFrameObject *) frame.ptr(), standing);
    }
    /// The object has ended: untie its frame and take it from the object (the caller drops it); it stands ended.
    nb::object release_frame() noexcept {
        if (!frame.is_valid() && !tie) [[likely]]
            return {};
        return release_shown_frame();
    }

private:
    void follow_frame(std::source_location at, Standing standing);
    nb::object release_shown_frame() noexcept;
    /// A frame of the definition tied to `owner`, and its tie; making them may run Python code.
    nb::object make_frame(PyObject *owner, void (*cleared)(PyObject *), nb::object &made_tie);
    static void untie(nb::handle tie) noexcept;
};

/// Add an entry for the runtime function `function` at `failed`, the line that failed (no line: not known, so
/// the function's definition), on its globals, to the traceback of the error that is set, as a Python frame that
/// the error leaves adds its own: its frame has no caller. Only the error path calls it.
void add_traceback_entry(nb::handle function, std::source_location failed);

/// Where a coroutine made now was made from, as the interpreter records it while origin tracking is on: a tuple
/// of (file, line, function) for up to `depth` calling frames, innermost first.
PyObject *coroutine_origin(int depth);

} // namespace kx
