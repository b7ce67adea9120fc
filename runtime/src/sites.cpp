/* runtime/src/sites.cpp: where native code shows itself to Python's tools: code objects, frames, traceback
   entries and origins */
#include "sites.h"
#include <kerlox_rt/interpreter.h>
#include <vector>

namespace kx {

namespace {

/// A code object made for a name and a site; it holds the name, so the pointer stays that name's.
struct SiteCode {
    PyObject *name;
    const char *file;
    unsigned line;
    int flags;
    PyObject *code;
};
// Made with the interpreter lock held; a code object's making runs no Python code.
std::vector<SiteCode> site_codes;

/// A code object of no instructions whose first address maps to its first line.
PyObject *new_site_code(PyObject *name, std::source_location where, int flags) {
    nb::object file = nb::steal(PyUnicode_FromString(*where.file_name() ? where.file_name() : "<native>"));
    // One two-byte address range at line offset 0: a frame standing at address 0 reads the first line.
    nb::object lines = nb::steal(PyBytes_FromStringAndSize("\x02\x00", 2));
    nb::object empty_bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, 0));
    nb::object empty_tuple = nb::steal(PyTuple_New(0));
    if (!file.is_valid() || !lines.is_valid() || !empty_bytes.is_valid() || !empty_tuple.is_valid())
        rethrow_python_error();
    PyObject *t = empty_tuple.ptr();
    PyCodeObject *code = PyCode_NewWithPosOnlyArgs(0, 0, 0, 0, 0, flags | CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE,
                                                   empty_bytes.ptr(), t, t, t, t, t, file.ptr(), name,
                                                   (int) where.line(), lines.ptr());
    if (!code)
        rethrow_python_error();
    return (PyObject *) code;
}

/// An empty dictionary for the frames' globals: native code has no Python globals of its own to show.
PyObject *frame_globals = nullptr;

/// The code object that names `name` at `where`: its first line is `where`'s, and so is the line of its first
/// instruction, which a suspended frame of it stands on. Made once per name and site, and kept for the process.
PyObject *site_code(PyObject *name, std::source_location where, int flags) {
    for (const SiteCode &known : site_codes)
        if (known.name == name && known.line == where.line() && known.flags == flags && known.file == where.file_name())
            return known.code;
    PyObject *code = new_site_code(name, where, flags);
    site_codes.push_back({Py_NewRef(name), where.file_name(), where.line(), flags, code});
    return code;
}

/// A frame of `code` as a suspended Python frame shows it (f_lasti 0), or as one not started yet (f_lasti -1):
/// no caller, no locals.
nb::object site_frame(PyObject *code, bool started) {
    if (!frame_globals && !(frame_globals = PyDict_New()))
        rethrow_python_error();
    PyThreadState *thread = PyThreadState_Get();
    PyFrameObject *frame = PyFrame_New(thread, (PyCodeObject *) code, frame_globals, nullptr);
    if (!frame)
        rethrow_python_error();
    // A suspended frame has no caller; the new one was given the running frame.
    interpreter::show_suspended(frame, started);
    return nb::steal((PyObject *) frame);
}

} // namespace

PyObject *Face::code() const noexcept {
    try {
        return Py_NewRef(site_code(name.ptr(), where, flags));
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *Face::frame_at(std::source_location at, bool started) noexcept {
    try {
        PyObject *code = site_code(name.ptr(), at, flags);
        auto *shown = (PyFrameObject *) frame.ptr();
        if (!shown || !interpreter::shows(shown, code, started))
            frame = site_frame(code, started);
        return Py_NewRef(frame.ptr());
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

void add_traceback_entry(PyObject *qualname, std::source_location where) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const char *name = qualname && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
    if (!name) {
        PyErr_Clear();
        name = "<native>";
    }
    PyErr_Restore(type, value, traceback);
    interpreter::add_traceback(name, *where.file_name() ? where.file_name() : "<native>", (int) where.line());
}

PyObject *coroutine_origin(int depth) {
    int count = 0;
    for (PyFrameObject *frame = PyEval_GetFrame(); frame && count < depth; frame = interpreter::caller(frame))
        ++count;
    PyObject *origin = PyTuple_New(count);
    if (!origin)
        return nullptr;
    PyFrameObject *frame = PyEval_GetFrame();
    for (int i = 0; i < count; ++i, frame = interpreter::caller(frame)) {
        PyCodeObject *code = interpreter::code_of(frame);
        PyObject *entry = Py_BuildValue("OiO", interpreter::file_of(code), PyFrame_GetLineNumber(frame),
                                        interpreter::name_of(code));
        if (!entry) {
            Py_DECREF(origin);
            return nullptr;
        }
        PyTuple_SET_ITEM(origin, i, entry);
    }
    return origin;
}

} // namespace kx
