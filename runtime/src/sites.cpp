/* runtime/src/sites.cpp: where native code shows itself to Python's tools: code objects, frames, traceback
   entries and origins */
#include "sites.h"
#include <functional>
#include <unordered_map>

namespace kx {

namespace {

/// A code object of no instructions whose first address maps to its first line, with room for one value on its
/// stack (a frame's tie). `varnames` are its locals, the first `argcount` + `kwonly` of them its parameters.
nb::object new_code(PyObject *name, std::source_location where, int flags, int argcount, int kwonly,
                    nb::handle varnames) {
    nb::object file = nb::steal(PyUnicode_FromString(*where.file_name() ? where.file_name() : "<native>"));
    // One two-byte address range at line offset 0: a frame standing at address 0 reads the first line.
    nb::object lines = nb::steal(PyBytes_FromStringAndSize("\x02\x00", 2));
    nb::object empty_bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, 0));
    nb::object empty_tuple = nb::steal(PyTuple_New(0));
    if (!file.is_valid() || !lines.is_valid() || !empty_bytes.is_valid() || !empty_tuple.is_valid())
        rethrow_python_error();
    PyObject *t = empty_tuple.ptr();
    int locals = (int) PyTuple_GET_SIZE(varnames.ptr());
    PyCodeObject *code = PyCode_NewWithPosOnlyArgs(
        argcount, 0, kwonly, locals, 1, flags | CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE, empty_bytes.ptr(), t, t,
        varnames.ptr(), t, t, file.ptr(), name, (int) where.line(), lines.ptr());
    if (!code)
        rethrow_python_error();
    return nb::steal((PyObject *) code);
}

/// Where a site code stands: a name at one line of one file.
struct Site {
    PyObject *name;
    const char *file;
    unsigned line;
    int flags;
    bool operator==(const Site &) const = default;
};
struct SiteHash {
    size_t operator()(const Site &site) const {
        return std::hash<const void *>()(site.name) ^ std::hash<const void *>()(site.file) ^ (site.line * 31u) ^
               (size_t) site.flags;
    }
};
// Made with the interpreter lock held; a code object's making runs no Python code. The codes are kept for the
// process: each holds its name, so a key's name stays that name's.
std::unordered_map<Site, PyObject *, SiteHash> site_codes;

/// The code object named `name` whose first line is `where`'s, with no locals: what a frame standing there, or a
/// traceback entry of that line, shows. Made once per name and site, and kept for the process.
PyCodeObject *site_code(PyObject *name, std::source_location where, int flags) {
    Site site{name, where.file_name(), where.line(), flags};
    auto found = site_codes.find(site);
    if (found != site_codes.end())
        return (PyCodeObject *) found->second;
    nb::object no_locals = nb::steal(PyTuple_New(0));
    if (!no_locals.is_valid())
        rethrow_python_error();
    PyObject *code = new_code(name, where, flags, 0, 0, no_locals).release().ptr();
    site_codes.emplace(site, code);
    return (PyCodeObject *) code;
}

/// The globals of a frame whose function has none left to show (the collector cleared it).
PyObject *no_globals = nullptr;

PyObject *frame_globals(PyObject *globals) {
    if (globals)
        return globals;
    if (!no_globals && !(no_globals = PyDict_New()))
        rethrow_python_error();
    return no_globals;
}

bool same_site(std::source_location a, std::source_location b) {
    return a.line() == b.line() && a.file_name() == b.file_name();
}

} // namespace

nb::object definition_code(const FunctionSpec &definition, int flags) {
    nb::object varnames = nb::steal(PyTuple_New((Py_ssize_t) definition.params.size()));
    if (!varnames.is_valid())
        rethrow_python_error();
    int positional = 0, keyword_only = 0;
    for (size_t i = 0; i < definition.params.size(); ++i) {
        const Param &p = definition.params[i];
        (p.kind == Param::positional ? positional : keyword_only) += 1;
        PyTuple_SET_ITEM(varnames.ptr(), (Py_ssize_t) i, intern(p.name.c_str()));
    }
    nb::object name = nb::steal(intern(definition.name.c_str()));
    return new_code(name.ptr(), definition.where, flags, positional, keyword_only, varnames);
}

// ---- a frame's tie to its coroutine or generator -----------------------------------------------------

/// Kept on the value stack of a coroutine's or generator's frame, as the interpreter keeps a generator's frame
/// tied to it: frame.clear() drops it, and while it is tied that closes the object, as 3.10 closes a suspended
/// generator whose frame is cleared. Untied when the object ends, so a frame that outlives it closes nothing.
struct FrameTie {
    FrameTie(PyObject *owner, void (*cleared)(PyObject *)) noexcept : owner(owner), cleared(cleared) {}
    ~FrameTie() {
        if (PyObject *closing = std::exchange(owner, nullptr)) {
            nb::object alive = nb::borrow(closing);  // the object may go with what closing it drops
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            cleared(closing);
            PyErr_Restore(type, value, traceback);
        }
    }
    PyObject *owner;  // borrowed: the object unties its frame before it goes
    void (*cleared)(PyObject *);
};

RuntimeType<FrameTie> new_frame_tie_type() {
    return make_type<FrameTie>("kerlox_runtime.frame_tie", Py_TPFLAGS_DEFAULT, {});
}

// ---- the face ------------------------------------------------------------------------------------------


nb::object Face::make_frame(PyObject *owner, void (*cleared)(PyObject *), PyObject *&made_tie) {
    try {
        Maker maker = maker_of(function);
        // The definition's code has the most locals of the codes the frame shows: made for it, the frame has room
        // for any of them.
        nb::object made = nb::steal((PyObject *) interpreter::new_frame((PyCodeObject *) maker.code,
                                                                       frame_globals(maker.globals)));
        if (!made.is_valid())
            rethrow_python_error();
        nb::object tied = make_object(runtime_types.frame_tie, owner, cleared);
        made_tie = tied.ptr();
        interpreter::keep_on_stack((PyFrameObject *) made.ptr(), tied.release().ptr());
        return made;
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return {};
    }
}

void Face::untie(PyObject *tie) noexcept {
    if (tie)
        Object<FrameTie>::of(tie).owner = nullptr;
}

void Face::follow_frame(std::source_location at, Standing standing) {
    try {
        Maker maker = maker_of(function);
        PyCodeObject *code = !at.line() || same_site(at, maker.where)
                                 ? (PyCodeObject *) maker.code
                                 : site_code(maker.code_name, at, maker.flags);
        interpreter::show_in_frame((PyFrameObject *) frame.ptr(), code, standing);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Only a site code that could not be made: the frame keeps the line it showed.
        PyErr_Clear();
        interpreter::set_standing((PyFrameObject *) frame.ptr(), standing);
    }
}

nb::object Face::release_shown_frame() noexcept {
    untie(std::exchange(tie, nullptr));
    if (frame.is_valid())
        interpreter::set_standing((PyFrameObject *) frame.ptr(), Standing::ended);
    return std::move(frame);
}

// ---- traceback entries and origins --------------------------------------------------------------------

void add_traceback_entry(nb::handle function, std::source_location failed) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Maker maker = maker_of(function);
    nb::object frame;
    try {
        PyCodeObject *code = site_code(maker.code_name, failed.line() ? failed : maker.where, 0);
        frame = nb::steal((PyObject *) interpreter::new_frame(code, frame_globals(maker.globals)));
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
    }
    if (!frame.is_valid()) {
        // No entry rather than another error: the one that is leaving stays.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    auto *entry = (PyFrameObject *) frame.ptr();
    interpreter::show_in_frame(entry, interpreter::code_of(entry), Standing::ended);
    PyErr_Restore(type, value, traceback);
    PyTraceBack_Here(entry);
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
