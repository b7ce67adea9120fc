/* runtime/src/sites.cpp: where native code shows itself to Python's tools: code objects, frames, traceback
   entries and origins */
#include "sites.h"
#include <functional>
#include <string>
#include <unordered_map>

namespace kx {

namespace {

/// What running a native code object raises, naming the function: its bytecode only raises it.
nb::object refusal(PyObject *name) {
    nb::object text = nb::steal(PyUnicode_FromFormat("%U() is native code: its code object cannot be run", name));
    if (!text.is_valid())
        rethrow_python_error();
    return nb::make_tuple(nb::handle(PyExc_RuntimeError), text);
}

/// Bytecode that raises the refusal (the constants), behind the GEN_START of a coroutine or generator code as the
/// compiler writes it, with a line table of one range over all of it at the first line: every interpreter API that
/// reads, disassembles, runs or jumps in the code stays inside it.
std::pair<nb::object, nb::object> refusing_instructions(int flags) {
    std::string code = interpreter::raising_bytecode((flags & CO_COROUTINE) ? 1 : (flags & CO_GENERATOR) ? 0 : -1);
    std::string lines = interpreter::one_line_table(code.size());
    nb::object bytecode = nb::steal(PyBytes_FromStringAndSize(code.data(), (Py_ssize_t) code.size()));
    nb::object line_table = nb::steal(PyBytes_FromStringAndSize(lines.data(), (Py_ssize_t) lines.size()));
    if (!bytecode.is_valid() || !line_table.is_valid())
        rethrow_python_error();
    return {std::move(bytecode), std::move(line_table)};
}

/// A code object whose instructions only refuse to run (see above), at `where`'s line of its file, with room for
/// two values on its stack (a frame shown for a coroutine or generator keeps one there: see the frame's tie).
/// `varnames` are its locals, the first `argcount` + `kwonly` of them its parameters.
nb::object new_code(PyObject *name, std::source_location where, int flags, int argcount, int kwonly,
                    nb::handle varnames) {
    nb::object file = nb::steal(PyUnicode_FromString(*where.file_name() ? where.file_name() : "<native>"));
    nb::object empty_tuple = nb::steal(PyTuple_New(0));
    if (!file.is_valid() || !empty_tuple.is_valid())
        rethrow_python_error();
    auto [bytecode, line_table] = refusing_instructions(flags);
    nb::object constants = refusal(name);
    PyObject *t = empty_tuple.ptr();
    int locals = (int) PyTuple_GET_SIZE(varnames.ptr());
    PyCodeObject *code = PyCode_NewWithPosOnlyArgs(
        argcount, 0, kwonly, locals, 2, flags | CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE, bytecode.ptr(),
        constants.ptr(), t, varnames.ptr(), t, t, file.ptr(), name, (int) where.line(), line_table.ptr());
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

// frame.clear() finalizes the generator that a frame names as its own before it clears the frame, whoever else
// holds what the frame holds: so a shown frame names, and keeps on its value stack, a small suspended Python
// generator whose `finally` calls the frame's tie, which closes the object while it is tied, as 3.10 closes a
// suspended generator whose frame is cleared. The collector's clearing of the frame drops the generator, which
// closes it alike. Untied when the object ends, so a frame that outlives it closes nothing.

namespace {

PyObject *tie_call(PyObject *self, PyObject *const *, size_t, PyObject *);

} // namespace

/// A frame's tie to its object; it holds no reference.
struct FrameTie {
    FrameTie(PyObject *owner, void (*cleared)(PyObject *), PyFrameObject *frame) noexcept
        : owner(owner), cleared(cleared), frame(frame) {}
    vectorcallfunc vectorcall = tie_call;
    PyObject *owner;  // borrowed: the object unties its frame before it goes
    void (*cleared)(PyObject *);
    PyFrameObject *frame;  // borrowed while tied: the object keeps it

    /// The frame no longer names the generator, and nothing closes the object any more.
    void untie() noexcept {
        owner = nullptr;
        if (PyFrameObject *untied = std::exchange(frame, nullptr))
            interpreter::set_frame_generator(untied, nullptr);
    }
};

namespace {

// Called from the generator's `finally`, while the generator and the frame that holds it live.
PyObject *tie_call(PyObject *self, PyObject *const *, size_t, PyObject *) {
    FrameTie &tie = Object<FrameTie>::of(self);
    if (PyObject *closing = tie.owner) {
        tie.untie();
        nb::object alive = nb::borrow(closing);  // the object may go with what closing it drops
        tie.cleared(closing);
    }
    Py_RETURN_NONE;
}

/// `frame_tie(tie)`: the generator a shown frame keeps. Made once, kept for the process (a plain pointer: making
/// it runs Python code, never under a C++ static's guard).
PyObject *tie_function = nullptr;

PyObject *frame_tie_function() {
    if (tie_function)
        return tie_function;
    static const char source[] = "def frame_tie(tie):\n"
                                 "    try:\n"
                                 "        yield\n"
                                 "    finally:\n"
                                 "        tie()\n";
    nb::object code = nb::steal(Py_CompileString(source, "<native frame>", Py_file_input));
    nb::object names = nb::steal(PyDict_New());
    if (!code.is_valid() || !names.is_valid() ||
        PyDict_SetItemString(names.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0)
        rethrow_python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), names.ptr(), names.ptr()));
    PyObject *made = done.is_valid() ? PyDict_GetItemString(names.ptr(), "frame_tie") : nullptr;  // borrowed
    if (!made)
        rethrow_python_error();
    if (!tie_function)  // made meanwhile by another thread, which the code run let in
        tie_function = Py_NewRef(made);
    return tie_function;
}

} // namespace

RuntimeType<FrameTie> new_frame_tie_type() {
    return make_type<FrameTie>("kerlox_runtime.frame_tie", Py_TPFLAGS_DEFAULT, {});
}

// ---- the face ------------------------------------------------------------------------------------------

nb::object Face::make_frame(PyObject *owner, void (*cleared)(PyObject *), nb::object &made_tie) {
    try {
        Maker maker = maker_of(function);
        // The definition's code has the most locals of the codes the frame shows: made for it, the frame has room
        // for any of them.
        nb::object made = nb::steal((PyObject *) interpreter::new_frame((PyCodeObject *) maker.code,
                                                                       frame_globals(maker.globals)));
        if (!made.is_valid())
            rethrow_python_error();
        auto *shown = (PyFrameObject *) made.ptr();
        nb::object tie = make_object(runtime_types.frame_tie, owner, cleared, shown);
        nb::object generator = nb::steal(PyObject_CallOneArg(frame_tie_function(), tie.ptr()));
        nb::object started = generator.is_valid() ? nb::steal(PyIter_Next(generator.ptr())) : nb::object();
        if (!started.is_valid()) {
            Object<FrameTie>::of(tie.ptr()).untie();
            rethrow_python_error();
        }
        interpreter::set_frame_generator(shown, generator.ptr());
        interpreter::keep_on_stack(shown, generator.release().ptr());
        made_tie = std::move(tie);
        return made;
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return {};
    }
}

void Face::untie(nb::handle tie) noexcept {
    if (tie.is_valid())
        Object<FrameTie>::of(tie.ptr()).untie();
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
    nb::object untied = std::move(tie);
    untie(untied);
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
