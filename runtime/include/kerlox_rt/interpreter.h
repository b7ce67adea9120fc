/* kerlox_rt/interpreter.h: what the runtime reads of the interpreter beyond its stable interface */
#pragma once
#include <cstdint>
#include "errors.h"
#include "names.h"
#include <frameobject.h>
#include <longintrepr.h>
#include <opcode.h>
#include <string>

// Everything here holds for CPython 3.10, checked against its sources: the struct members read, the private
// functions called (exported by the interpreter, but free to change), and the private names of its own modules.
// 3.11 moved frames and the recursion count, and 3.12 dropped the dictionaries' version tags: a port starts here,
// and nowhere else in the runtime reads the interpreter's internals.
static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "kerlox_rt/interpreter.h holds for CPython 3.10: check each item against the interpreter's sources "
              "first");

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

// ---- dictionaries: an entry read where it lies -----------------------------------------------------------

// A dictionary's keys object as Objects/dict-common.h of 3.10 lays it out, and of 3.10 only (3.11 made it over; the
// installed headers keep it opaque):
// its counts and lookup function, then `size` indices of 1, 2, 4 or 8 bytes each, then the entries in insertion
// order. A split table (an instance dictionary sharing its class's keys) keeps its values apart, in `ma_values`.
using DictLookup = Py_ssize_t (*)(PyDictObject *dict, PyObject *key, Py_hash_t hash, PyObject **value);
struct DictKeys {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    DictLookup lookup;
    Py_ssize_t usable;
    Py_ssize_t entry_count;  // entries used so far, deleted ones included
};
struct DictEntry {
    Py_hash_t hash;
    PyObject *key;
    PyObject *value;  // null in a split table
};
static_assert(sizeof(void *) == 8, "the index widths below are those of a 64-bit build");

inline DictKeys *keys_of(PyObject *dict) { return reinterpret_cast<DictKeys *>(((PyDictObject *) dict)->ma_keys); }
inline DictEntry *entries_of(DictKeys *keys) {
    Py_ssize_t size = keys->size;
    Py_ssize_t width = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffff ? 4 : 8;
    return reinterpret_cast<DictEntry *>(reinterpret_cast<char *>(keys + 1) + size * width);
}

/// The lookup function of a dictionary that holds a key other than an exact str: the one whose comparisons may
/// run Python code. Learnt from a dictionary made for the purpose (no Python code runs), or null when that fails.
inline DictLookup general_dict_lookup() {
    PyObject *dict = PyDict_New();
    DictLookup general = nullptr;
    if (dict && PyDict_SetItem(dict, Py_None, Py_None) == 0)
        general = keys_of(dict)->lookup;
    Py_XDECREF(dict);
    PyErr_Clear();
    return general;
}

/// The value of entry `index` of an exact dict, or else of entry `other`, when that entry's key is `key` itself and
/// every key of the dictionary is an exact str (its lookup is not `general`), so that the entry is the one a lookup
/// of `key` finds; null otherwise (or when this dictionary has no value there). Borrowed; no Python code runs. An
/// index past the dictionary's entries (PY_SSIZE_T_MAX, say) finds nothing.
[[gnu::always_inline]] inline PyObject *dict_value_at(PyObject *dict, Py_ssize_t index, Py_ssize_t other,
                                                      PyObject *key, DictLookup general) {
    DictKeys *keys = keys_of(dict);
    if (keys->lookup == general)
        return nullptr;
    DictEntry *entries = entries_of(keys);
    Py_ssize_t count = keys->entry_count;
    if (index >= count || entries[index].key != key) {
        index = other;
        if (index >= count || entries[index].key != key)
            return nullptr;
    }
    PyObject **values = ((PyDictObject *) dict)->ma_values;
    return values ? values[index] : entries[index].value;
}
[[gnu::always_inline]] inline PyObject *dict_value_at(PyObject *dict, Py_ssize_t index, PyObject *key,
                                                      DictLookup general) {
    DictKeys *keys = keys_of(dict);
    if (index >= keys->entry_count || keys->lookup == general)
        return nullptr;
    DictEntry &entry = entries_of(keys)[index];
    if (entry.key != key)
        return nullptr;
    PyObject **values = ((PyDictObject *) dict)->ma_values;
    return values ? values[index] : entry.value;
}

/// Put `value` in entry `index` of `dict` when that entry's key is `key` itself: for a dict that PyDict_Copy just
/// made of a dict of exact str keys and None values (a combined table, as the copy is), which nothing else has seen
/// yet, so that its version tag needs no renewal. The None it drops runs no code. False, nothing done, when the
/// entry is not there.
inline bool fill_copied_entry(PyObject *dict, Py_ssize_t index, PyObject *key, PyObject *value) {
    if (((PyDictObject *) dict)->ma_values)
        return false;
    DictKeys *keys = keys_of(dict);
    if (index >= keys->entry_count)
        return false;
    DictEntry &entry = entries_of(keys)[index];
    if (entry.key != key)
        return false;
    PyObject *before = entry.value;
    entry.value = Py_NewRef(value);
    Py_XDECREF(before);
    return true;
}

/// Whether every key of the dictionary is an exact str (its lookup is not `general`): then finding a key runs no
/// Python code.
inline bool has_text_keys_only(PyObject *dict, DictLookup general) {
    return general && keys_of(dict)->lookup != general;
}

/// The index of the entry of exact str `key` in an exact dict whose keys are all exact strs, its value set in
/// `*value` (borrowed); -1 when it has none, or when it holds other keys (a lookup could run Python code).
inline Py_ssize_t dict_index_of(PyObject *dict, PyObject *key, DictLookup general, PyObject **value) {
    *value = nullptr;
    if (!has_text_keys_only(dict, general) || !PyUnicode_CheckExact(key))
        return -1;
    Py_hash_t hash = ((PyASCIIObject *) key)->hash;  // set when the text was interned
    if (hash == -1)
        return -1;
    Py_ssize_t index = keys_of(dict)->lookup((PyDictObject *) dict, key, hash, value);
    return index >= 0 && *value ? index : -1;
}

// ---- ints ----------------------------------------------------------------------------------------------

/// The value of an int (an object of int or of a subclass) of at most one digit (30 bits), in `*value`; false for
/// a larger one.
inline bool small_int_value(PyObject *number, long *value) {
    Py_ssize_t size = Py_SIZE(number);
    if (size < -1 || size > 1)
        return false;
    // Zero may be made without a digit.
    *value = size == 0 ? 0 : size * (long) reinterpret_cast<PyLongObject *>(number)->ob_digit[0];
    return true;
}

// ---- the recursion guard ----------------------------------------------------------------------------

/// Py_EnterRecursiveCall's count and check: the depth counted inline, the limit asked of Py_GetRecursionLimit() at
/// each use (the interpreter's state keeps it out of reach). False, with RecursionError set, past the limit.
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

/// `list.append(item)` on an exact list while it has room, as the list's own append then does (its storage keeps
/// its size); false, nothing done, when the append would resize it.
inline bool append_in_place(PyObject *list, PyObject *item) {
    auto *items = reinterpret_cast<PyListObject *>(list);
    Py_ssize_t size = Py_SIZE(list);
    if (items->allocated <= size || size + 1 < (items->allocated >> 1))
        return false;
    items->ob_item[size] = Py_NewRef(item);
    Py_SET_SIZE(list, size + 1);
    return true;
}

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

/// Bytecode that raises `co_consts[0](co_consts[1])` and does nothing else, behind the GEN_START that the compiler
/// writes first in a coroutine's (`kind` 1) or generator's (`kind` 0) code; `kind` -1: neither. Its deepest stack
/// is two values.
inline std::string raising_bytecode(int kind) {
    std::string code;
    if (kind >= 0)
        code += {(char) GEN_START, (char) kind};
    code += {(char) LOAD_CONST, 0, (char) LOAD_CONST, 1, (char) CALL_FUNCTION, 1, (char) RAISE_VARARGS, 1};
    return code;
}
/// A line table (co_linetable) of one address range over the first `size` bytes of code (less than 255), at the
/// code's first line.
inline std::string one_line_table(size_t size) { return {(char) size, 0}; }

/// Make `generator` (borrowed: the frame's value stack keeps it) the one the frame names as its own, which
/// frame.clear() finalizes before it clears the frame; null: none.
inline void set_frame_generator(PyFrameObject *frame, PyObject *generator) { frame->f_gen = generator; }

inline PyFrameObject *caller(PyFrameObject *frame) { return frame->f_back; }
inline PyCodeObject *code_of(PyFrameObject *frame) { return frame->f_code; }
/// A code object's file and function name, borrowed.
inline PyObject *file_of(PyCodeObject *code) { return code->co_filename; }
inline PyObject *name_of(PyCodeObject *code) { return code->co_name; }

/// The coroutine origin tracking depth (sys.set_coroutine_origin_tracking_depth), read from the running thread's
/// state.
inline int origin_tracking_depth() { return PyThreadState_Get()->coroutine_origin_tracking_depth; }

/// Whether the interpreter is finalizing (it imports nothing any more).
inline bool finalizing() { return _Py_IsFinalizing(); }

// ---- private names of the interpreter's own modules ---------------------------------------------------------

/// `warnings._warn_unawaited_coroutine(coro)`, through which the interpreter's coroutines warn that they were never
/// awaited (with where they were made, when that is tracked).
inline constexpr Name<"_warn_unawaited_coroutine"> warn_unawaited_coroutine{};
/// `asyncio.coroutines._is_coroutine`, the mark asyncio finds in a coroutine function's `_is_coroutine`.
inline constexpr const char *is_coroutine_mark = "_is_coroutine";
/// `module.__spec__._initializing`: true while the import system runs the module's code.
inline constexpr Name<"_initializing"> initializing{};

} // namespace kx::interpreter
