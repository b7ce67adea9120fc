/* runtime/src/coroutine.cpp: Python coroutine objects driving C++20 coroutine bodies */
#include <kerlox_rt/coroutine.h>
#include <kerlox_rt/calls.h>
#include <kerlox_rt/names.h>
#include <new>
#include <structmember.h>
#include "sites.h"
#include "suspendable.h"
#include "types.h"

namespace kx {

namespace {
void coroutine_finalize(PyObject *self);
} // namespace

/// What a coroutine object holds.
struct Coroutine {
    Coroutine(Co body, nb::object kept, nb::handle function, const Maker &maker, nb::object origin,
              bool warn_never_awaited) noexcept
        : root(body.release()), kept(std::move(kept)), face(function, maker), origin(std::move(origin)),
          warn_never_awaited(warn_never_awaited) {
        root.promise().driver = &driver.get();
        driver->leaf = root;
    }
    ~Coroutine() { finish(); }

    Co::handle root;             // null once the body has ended or was closed
    InPlace<Driver> driver;
    nb::object kept;             // what the body borrows; null once it has ended
    Face face;
    nb::object origin;           // where it was made from, while origin tracking is on; else null
    PyObject *weakrefs = nullptr;
    bool started = false;
    bool running = false;        // a resumption is under way, the awaited object's part included
    bool warn_never_awaited;     // once warned, never again

    // What the coroutine owns and what its bodies' held lists hold (their Held references); a body keeps nothing
    // else across a suspension.
    int traverse(const Visit &visit) const {
        if (int stop = visit(kept, origin, driver->awaited_iter, driver->yielded, driver->resume_value))
            return stop;
        if (int stop = face.traverse(visit))
            return stop;
        if (driver->resume_error)
            if (int stop = visit(driver->resume_error->value()))
                return stop;
        if (root)
            return driver->visit_held([&](PyObject *o) { return visit(o); });
        return 0;
    }

    void clear() {
        if (!running)
            finish();
    }

    /// End the body where it stands, then drop what it used.
    void finish() {
        // Ended, it no longer runs. All is taken from the object before anything is dropped: a drop may run
        // Python code that looks at this coroutine (an awaiter freed with it closes it).
        running = false;
        Co::handle gone_root = std::exchange(root, {});
        nb::object awaited = std::move(driver->awaited_iter);
        nb::object yielded = std::move(driver->yielded);
        nb::object value = std::move(driver->resume_value);
        std::optional<nb::python_error> error = std::move(driver->resume_error);
        driver->resume_error.reset();
        nb::object gone_kept = std::move(kept);
        nb::object gone_frame = face.release_frame();
        if (gone_root)
            gone_root.destroy();  // before the kept objects, which its bodies borrow
    }

    static void finalize(PyObject *self) { coroutine_finalize(self); }

    Standing standing() const { return standing_of(running, started); }
};

namespace {

using CoroutineObject = Object<Coroutine>;

/// The body waits on an awaited object and nothing resumes it: what `await` would hand a second awaiter.
bool suspended_in_await(Coroutine &c) {
    return c.root && !c.running && c.driver->awaited_iter.is_valid();
}

/// Where the body stands: the await it is suspended at, or (no line) the definition before its first await.
std::source_location body_site(Coroutine &c) {
    return c.started ? c.driver->suspended_at : std::source_location();
}

/// The error that leaves the body, as the interpreter reports it: with the body's traceback entry, and
/// StopIteration made a RuntimeError.
void report_body_error(Coroutine &c, std::source_location at) {
    add_traceback_entry(c.face.function, at);
    forbid_stop_iteration("coroutine");
}

/// Finish after the body has ended, with its result in `out` or its error set.
PySendResult end_of_body(Coroutine &c, PyObject **out) {
    auto &p = c.root.promise();
    std::exception_ptr error = p.error;
    nb::object result = std::move(p.result);
    std::source_location at = body_site(c);
    c.finish();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const abi::__forced_unwind &) {
            throw;
        } catch (...) {
            if (std::source_location failed = failure_site(); failed.line())
                at = failed;
            set_error_from_exception();
        }
        report_body_error(c, at);
        return PYGEN_ERROR;
    }
    *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

/// Resume the body until it yields through an awaited iterator or ends. The body starts each awaited iterator
/// itself and stops only where one yields.
PySendResult advance(Coroutine &c, PyObject **out) {
    c.driver->resume();
    if (c.root.done())
        return end_of_body(c, out);
    *out = c.driver->yielded.release().ptr();
    return PYGEN_NEXT;
}

/// Resume the body with the error that is set, where it stands (at its start, the body never runs).
PySendResult resume_with_error(Coroutine &c, PyObject **out) {
    if (c.started) {
        c.driver->awaited_iter.reset();
        c.driver->resume_error.emplace();
        return advance(c, out);
    }
    c.started = true;
    nb::python_error error;
    c.finish();
    error.restore();
    report_body_error(c, std::source_location());
    return PYGEN_ERROR;
}

/// Refuse a resumption while one runs or after the end, with the interpreter's texts.
bool refuse_when_unavailable(Coroutine &c) {
    if (c.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (!c.root) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    return false;
}

PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    Coroutine &c = CoroutineObject::of(self);
    *out = nullptr;
    if (refuse_when_unavailable(c))
        return PYGEN_ERROR;
    if (!c.started && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    Executing running(CoroutineObject::owner(c), c.running, c.face, &c.driver->suspended_at);
    if (!c.started) {
        c.started = true;
        return advance(c, out);
    }
    if (send_to_awaited(c.driver.get(), c.driver->awaited_iter, arg, out) == PYGEN_NEXT)
        return PYGEN_NEXT;
    return advance(c, out);
}

/// The Python-level result of a step: the yielded value, StopIteration(value) or the error.
PyObject *step_result(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT)
        return out;
    if (r == PYGEN_RETURN) {
        interpreter::set_stop_iteration_value(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject *coroutine_send(PyObject *self, PyObject *arg) {
    PyObject *out = nullptr;
    PySendResult r = coroutine_am_send(self, arg, &out);
    return step_result(r, out);
}

/// `obj.<name>` as the interpreter looks up a method of a delegate: empty when it has none, and empty with the
/// error set when the read fails otherwise.
template <Literal L> nb::object delegate_method(nb::handle obj, Name<L> name) {
    try {
        return cached_attribute(obj, name, OnFailure::nothing_if_missing);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return {};
    }
}

/// Close what the body awaits, as the interpreter closes a delegate: 0, or -1 with its error set.
int close_awaited(nb::handle awaited) {
    nb::object closer = delegate_method(awaited, "close"_n);
    if (!closer.is_valid()) {
        if (PyErr_Occurred())
            PyErr_WriteUnraisable(awaited.ptr());
        return 0;
    }
    nb::object result = nb::steal(PyObject_CallNoArgs(closer.ptr()));
    return result.is_valid() ? 0 : -1;
}

/// throw() on a body suspended in an await: the awaited object gets the error first. Returns false
/// when the error is to be raised in the body itself instead.
bool throw_into_awaited(Coroutine &c, PyObject *const *args, Py_ssize_t nargs, PyObject **result) {
    Executing running(CoroutineObject::owner(c), c.running, c.face, &c.driver->suspended_at);
    nb::object awaited = c.driver->awaited_iter;
    PyObject *out = nullptr;
    if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit)) {
        if (close_awaited(awaited) == 0)
            return false;
        PySendResult r = resume_with_error(c, &out);
        *result = step_result(r, out);
        return true;
    }
    nb::object thrower = delegate_method(awaited, "throw"_n);
    if (!thrower.is_valid()) {
        if (PyErr_Occurred()) {
            *result = nullptr;
            return true;
        }
        return false;
    }
    PyObject *yielded = PyObject_Vectorcall(thrower.ptr(), args, (size_t) nargs, nullptr);
    if (yielded) {
        *result = yielded;
        return true;
    }
    c.driver->awaited_iter.reset();
    PyObject *value = nullptr;
    PySendResult r;
    if (interpreter::fetch_stop_iteration_value(&value) == 0) {
        c.driver->resume_value = nb::steal(value);
        r = advance(c, &out);
    } else {
        r = resume_with_error(c, &out);
    }
    *result = step_result(r, out);
    return true;
}

PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Coroutine &c = CoroutineObject::of(self);
    if (!check_throw_arguments(nargs))
        return nullptr;
    PyObject *result = nullptr;
    if (suspended_in_await(c) && throw_into_awaited(c, args, nargs, &result))
        return result;
    if (!set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr))
        return nullptr;
    if (refuse_when_unavailable(c))
        return nullptr;
    Executing running(CoroutineObject::owner(c), c.running, c.face, &c.driver->suspended_at);
    PyObject *out = nullptr;
    PySendResult r = resume_with_error(c, &out);
    return step_result(r, out);
}

PyObject *coroutine_close(PyObject *self, PyObject *) {
    Coroutine &c = CoroutineObject::of(self);
    if (c.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c.root || !c.started) {
        c.finish();
        Py_RETURN_NONE;
    }
    Executing running(CoroutineObject::owner(c), c.running, c.face, &c.driver->suspended_at);
    // Close what the body awaits, then raise GeneratorExit (or the closing's error) at its await.
    int closed = c.driver->awaited_iter.is_valid() ? close_awaited(c.driver->awaited_iter) : 0;
    if (closed == 0)
        PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *out = nullptr;
    PySendResult r = resume_with_error(c, &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

/// The `warnings` module, as the interpreter's own warning of a coroutine never awaited takes it: imported, but
/// once the interpreter is finalizing only found among the modules imported already. Null when there is none
/// (with an error set only when the import failed otherwise).
nb::object warnings_module() {
    if (interpreter::finalizing()) {
        nb::object found = nb::steal(PyImport_GetModule("warnings"_n.ptr()));
        PyErr_Clear();  // sys.modules may be gone already
        return found;
    }
    nb::object imported = nb::steal(PyImport_Import("warnings"_n.ptr()));
    if (!imported.is_valid() && PyErr_ExceptionMatches(PyExc_ImportError))
        PyErr_Clear();
    return imported;
}

/// Warn through the interpreter's own helper, which also shows where the coroutine was made when that is
/// tracked; a plain warning when the helper cannot be reached, as the interpreter warns. Once only.
void warn_never_awaited(Coroutine &c) {
    if (!std::exchange(c.warn_never_awaited, false))
        return;
    bool warned = false;
    nb::object warnings = warnings_module();
    nb::object helper =
        warnings.is_valid() ? delegate_method(warnings, interpreter::warn_unawaited_coroutine) : nb::object();
    if (helper.is_valid()) {
        nb::object result = nb::steal(PyObject_CallOneArg(helper.ptr(), CoroutineObject::owner(c)));
        warned = result.is_valid() || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(CoroutineObject::owner(c));
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c.face.qualname.ptr()) < 0)
        PyErr_WriteUnraisable(CoroutineObject::owner(c));
}

/// Collected or dropped: a suspended body is closed (its awaited object and its own exits run), one that
/// never started is reported.
void coroutine_finalize(PyObject *self) {
    Coroutine &c = CoroutineObject::of(self);
    if (!c.root || c.running)
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!c.started) {
        warn_never_awaited(c);
    } else {
        PyObject *result = coroutine_close(self, nullptr);
        if (result)
            Py_DECREF(result);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

/// Its frame was cleared (frame.clear()) while it could still run: it ends there, as 3.10 ends a coroutine whose
/// frame is cleared: closed if suspended, reported if never started.
void coroutine_frame_cleared(PyObject *self) {
    Coroutine &c = CoroutineObject::of(self);
    if (!c.root || c.running)
        return;
    if (!c.started) {
        warn_never_awaited(c);
        c.finish();
        return;
    }
    PyObject *result = coroutine_close(self, nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(self);
}

PyObject *coroutine_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", CoroutineObject::of(self).face.qualname.ptr(), self);
}

PyObject *get_awaited(PyObject *self, void *) {
    Coroutine &c = CoroutineObject::of(self);
    return Py_NewRef(suspended_in_await(c) ? c.driver->awaited_iter.ptr() : Py_None);
}

// While it can still run, its one frame, standing where the body stands: not started (f_lasti -1) or at its
// await, so that inspect tells CREATED, RUNNING, SUSPENDED and CLOSED as for a compiled coroutine.
PyObject *get_frame(PyObject *self, void *) {
    Coroutine &c = CoroutineObject::of(self);
    if (!c.root)
        Py_RETURN_NONE;
    return c.face.show(self, coroutine_frame_cleared, body_site(c), c.standing(), [&c] { return bool(c.root); });
}

PyObject *get_origin(PyObject *self, void *) {
    Coroutine &c = CoroutineObject::of(self);
    return Py_NewRef(c.origin ? c.origin.ptr() : Py_None);
}

PyObject *coroutine_await(PyObject *self);

PyMethodDef coroutine_methods[] = {
    // `coro.__await__()` gives an iterator, as for a compiled coroutine; `await coro` drives the coroutine itself.
    {"__await__", (PyCFunction) (void (*)(void)) coroutine_await, METH_NOARGS | METH_COEXIST, nullptr},
    {"send", (PyCFunction) coroutine_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) coroutine_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef coroutine_members[] = {
    {"cr_running", T_BOOL, offsetof(CoroutineObject, state.running), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name<Coroutine, &Face::name>, set_name<Coroutine, &Face::name>, nullptr, (void *) "__name__"},
    {"__qualname__", get_name<Coroutine, &Face::qualname>, set_name<Coroutine, &Face::qualname>, nullptr,
     (void *) "__qualname__"},
    {"cr_await", get_awaited, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {"cr_code", get_code<Coroutine>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace

// ---- the iterator that __await__ returns ----------------------------------------------

/// What Python's `await` and `coro.__await__()` step the coroutine through, as the interpreter's coroutine wrapper:
/// the coroutine itself is no iterator. It only points at its coroutine, which breaks any cycle through the two:
/// like the interpreter's wrapper, it has nothing to clear, so no method ever meets it emptied. One is made for every
/// await from Python, so freed ones are kept for reuse.
struct CoroutineWait {
    explicit CoroutineWait(nb::handle coroutine) noexcept : coroutine(nb::borrow(coroutine)) {}
    nb::object coroutine;
    static constexpr size_t kept_for_reuse = 16;

    int traverse(const Visit &visit) const { return visit(coroutine); }
};

namespace {

PyObject *waited(PyObject *self) { return Object<CoroutineWait>::of(self).coroutine.ptr(); }

/// One step as `send(None)` takes it, as an iterator's next item.
PyObject *step_next(PyObject *coroutine) {
    PyObject *out;
    PySendResult r = coroutine_am_send(coroutine, Py_None, &out);
    if (r == PYGEN_RETURN) {
        // An iterator ends with StopIteration carrying the body's result.
        interpreter::set_stop_iteration_value(out);
        Py_DECREF(out);
        return nullptr;
    }
    return r == PYGEN_NEXT ? out : nullptr;
}

PySendResult wait_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coroutine_am_send(waited(self), arg, out);
}

PyObject *wait_iternext(PyObject *self) { return step_next(waited(self)); }

PyObject *wait_send(PyObject *self, PyObject *arg) { return coroutine_send(waited(self), arg); }
PyObject *wait_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return coroutine_throw(waited(self), args, nargs);
}
PyObject *wait_close(PyObject *self, PyObject *) { return coroutine_close(waited(self), nullptr); }

PyMethodDef wait_methods[] = {
    {"send", (PyCFunction) wait_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) wait_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) wait_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Refused always, as the interpreter refuses next() on a coroutine: an `await` steps its own iterator.
PyObject *coroutine_iternext(PyObject *) {
    PyErr_SetString(PyExc_TypeError, "'coroutine' object is not an iterator");
    return nullptr;
}

// `coro.__await__()` gives an iterator that resumes the coroutine wherever it stands, as the interpreter's
// wrapper does: refusing a second awaiter is the `await` statement's business.
PyObject *coroutine_await(PyObject *self) {
    try {
        return make_object(runtime_types.coroutine_wait, nb::handle(self)).release().ptr();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

// `await coro` in Python: refused while the coroutine is suspended in an await of its own (it belongs to its
// awaiter), as the interpreter's await refuses a coroutine; else its iterator, as `__await__()` gives.
PyObject *coroutine_await_statement(PyObject *self) {
    if (!ready_for_await(self))
        return nullptr;
    return coroutine_await(self);
}

} // namespace

RuntimeType<Coroutine> new_coroutine_type() {
    RuntimeType<Coroutine> made = make_type<Coroutine>("kerlox_runtime.coroutine", Py_TPFLAGS_DEFAULT,
                                                       {{Py_am_await, (void *) coroutine_await_statement},
                                                        {Py_am_send, (void *) coroutine_am_send},
                                                        {Py_tp_iternext, (void *) coroutine_iternext},
                                                        {Py_tp_repr, (void *) coroutine_repr},
                                                        {Py_tp_methods, coroutine_methods},
                                                        {Py_tp_members, coroutine_members},
                                                        {Py_tp_getset, coroutine_getset}});
    // Like a compiled coroutine, it shows no __next__: next() is refused with the interpreter's own text.
    if (PyDict_DelItemString(made.type->tp_dict, "__next__") < 0) {
        Py_DECREF(made.type);
        rethrow_python_error();
    }
    PyType_Modified(made.type);
    return made;
}

RuntimeType<CoroutineWait> new_coroutine_wait_type() {
    return make_type<CoroutineWait>("kerlox_runtime.coroutine_wait", Py_TPFLAGS_DEFAULT,
                                    {{Py_am_send, (void *) wait_am_send},
                                     {Py_tp_iter, (void *) PyObject_SelfIter},
                                     {Py_tp_iternext, (void *) wait_iternext},
                                     {Py_tp_methods, wait_methods}});
}

bool ready_for_await(PyObject *o) {
    if (!suspended_in_await(CoroutineObject::of(o)))
        return true;
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return false;
}

nb::object make_coroutine(Co body, nb::handle function, KeptReferences kept, NeverAwaited never_awaited) {
    if (!is_function(function))
        raise(PyExc_SystemError, "a coroutine is made by a call of a runtime function");
    // Off, origin tracking costs this one test.
    int origin_depth = interpreter::origin_tracking_depth();
    nb::object origin;
    if (origin_depth && !(origin = nb::steal(coroutine_origin(origin_depth))).is_valid())
        rethrow_python_error();
    return make_object(runtime_types.coroutine, std::move(body), nb::borrow(kept.tuple()), function,
                       maker_of(function), std::move(origin), never_awaited == NeverAwaited::warn);
}

nb::object make_coroutine(Co body, Args &call, NeverAwaited never_awaited) {
    return make_coroutine(std::move(body), call.function(), KeptReferences(call), never_awaited);
}

} // namespace kx
