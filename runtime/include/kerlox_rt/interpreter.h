/* kerlox_rt/interpreter.h: what the runtime reads of the interpreter beyond its stable interface */
#pragma once
#include <cstdint>
#include "errors.h"
#include <frameobject.h>

// Everything here holds for CPython 3.10, checked against its sources: the struct members read, and the private
// functions called (exported by the interpreter, but free to change). 3.11 moved frames and the recursion count,
// and 3.12 dropped the dictionaries' version tags: a port starts here, and nowhere else in the runtime reads
// the interpreter's internals.
#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030B0000
#error "kerlox_rt/interpreter.h holds for CPython 3.10: check each item against the interpreter's sources first"
#endif

// Declared in the interpreter's internal headers only.
extern "C" int _Py_CheckRecursiveCall(PyThreadState *thread, const char *where);

namespace kx::interpreter {

// ---- version tags: caches stay valid while nothing they depend on has changed --------------------------

/// A dictionary's version tag: every change gives it a new one, never given again.
inline uint64_t dict_version(PyObject *dict) { return ((PyDictObject *) dict)->ma_version_tag; }

/// A type's version tag, and whether it is still `version`: valid while neither the type nor a base changes.
inline unsigned int type_version(PyTypeObject *type) { return type->tp_version_tag; }
inline bool type_version_is(PyTypeObject *type, unsigned int version) {
    return type->tp_version_tag == version && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}
inline bool has_type_version(PyTypeObject *type) { return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG); }

// ---- the recursion guard ----------------------------------------------------------------------------

/// Py_EnterRecursiveCall's count and check, inline: false, with RecursionError set, past the limit.
inline bool enter_recursive_call(PyThreadState *thread, const char *where) {
    return !(++thread->recursion_depth > Py_GetRecursionLimit() && _Py_CheckRecursiveCall(thread, where));
}
inline void leave_recursive_call(PyThreadState *thread) { --thread->recursion_depth; }

// ---- lookups --------------------------------------------------------------------------------------

/// `name` in the type's method resolution order, borrowed; null when missing (no error set).
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

/// `obj.name` as a method call looks it up: true when `*found` is a function of the type to call with `obj`
/// first; `*found` null with the error set on failure.
inline bool method_lookup(PyObject *obj, PyObject *name, PyObject **found) {
    return _PyObject_GetMethod(obj, name, found) != 0;
}

/// `obj.name`: 1 found, 0 missing (no AttributeError made), -1 failed.
inline int lookup_attribute(PyObject *obj, PyObject *name, PyObject **found) {
    return _PyObject_LookupAttr(obj, name, found);
}

/// The callable of an object of exactly `staticmethod`, borrowed; null while it has none. Read where the object
/// keeps it, as its `__get__` does: `staticmethod.__init__` may change it at any time.
inline PyObject *static_method_callable(PyObject *descriptor) {
    struct StaticMethod {
        PyObject_HEAD
        PyObject *callable;
        PyObject *dict;
    };
    return reinterpret_cast<StaticMethod *>(descriptor)->callable;
}

// ---- errors ---------------------------------------------------------------------------------------

/// Raise `type` with the formatted text, chained from the error that is set (as `raise ... from`).
template <class... A> void raise_from_current(PyObject *type, const char *format, A... args) {
    _PyErr_FormatFromCause(type, format, args...);
}

/// KeyError(key), with a tuple key kept whole.
inline void set_key_error(PyObject *key) { _PyErr_SetKeyError(key); }

/// StopIteration carrying `value`, as a generator's return sets it.
inline int set_stop_iteration_value(PyObject *value) { return _PyGen_SetStopIterationValue(value); }

/// Take the value of the StopIteration that is set (0), or leave another error set (-1).
inline int fetch_stop_iteration_value(PyObject **value) { return _PyGen_FetchStopIterationValue(value); }

// ---- lists -------------------------------------------------------------------------------------------

/// `list.extend(items)`: None, or null with the error set.
inline PyObject *extend_list(PyObject *list, PyObject *items) { return _PyList_Extend((PyListObject *) list, items); }

// ---- frames and tracebacks ----------------------------------------------------------------------------

/// Where a frame of native code stands, as its `f_state` tells Python's tools (frame.clear() refuses an executing
/// frame) and `f_lasti` tells inspect (-1: not started).
enum class Standing : signed char {
    created = FRAME_CREATED,
    suspended = FRAME_SUSPENDED,
    executing = FRAME_EXECUTING,
    ended = FRAME_RETURNED,
};

/// A new frame of `code` on `globals`, as a suspended Python frame or a traceback's shows it: no caller. New, or
/// null with the error set.
inline PyFrameObject *new_frame(PyCodeObject *code, PyObject *globals) {
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame)
        Py_CLEAR(frame->f_back);  // it was given the running frame
    return frame;
}

/// Show `frame` running `code` and standing as `standing` says. `code` is the one the frame was made for, or one
/// with no locals and the same stack, so that the frame's layout holds for it. Runs no Python code: the code it
/// drops is kept by whoever made it.
inline void show_in_frame(PyFrameObject *frame, PyCodeObject *code, Standing standing) {
    if (frame->f_code != code) {
        PyCodeObject *shown = frame->f_code;
        frame->f_code = (PyCodeObject *) Py_NewRef((PyObject *) code);
        Py_DECREF(shown);
    }
    frame->f_lasti = standing == Standing::created ? -1 : 0;
    frame->f_lineno = 0;  // the line is its code's first
    frame->f_state = (PyFrameState) standing;
}
inline void set_standing(PyFrameObject *frame, Standing standing) { frame->f_state = (PyFrameState) standing; }

/// Keep `object` (a new reference, taken) in the one slot of the frame's value stack, which its code reserves:
/// the frame drops it when it is cleared (frame.clear(), or the collector) or freed.
inline void keep_on_stack(PyFrameObject *frame, PyObject *object) {
    frame->f_valuestack[0] = object;
    frame->f_stackdepth = 1;
}

inline PyFrameObject *caller(PyFrameObject *frame) { return frame->f_back; }
inline PyCodeObject *code_of(PyFrameObject *frame) { return frame->f_code; }
/// A code object's file and function name, borrowed.
inline PyObject *file_of(PyCodeObject *code) { return code->co_filename; }
inline PyObject *name_of(PyCodeObject *code) { return code->co_name; }

/// The coroutine origin tracking depth (sys.set_coroutine_origin_tracking_depth), read inline.
inline int origin_tracking_depth() { return PyThreadState_Get()->coroutine_origin_tracking_depth; }

} // namespace kx::interpreter
