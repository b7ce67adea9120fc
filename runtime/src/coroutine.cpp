/* runtime/src/coroutine.cpp: Python coroutine objects driving C++20 coroutine bodies */
#include <kerlox_rt/coroutine.h>
#include <structmember.h>

namespace kx {

// ---- awaiting from a body -------------------------------------------------------------

namespace {

bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o))
        return false;
    nb::object flags = nb::borrow(o).attr("gi_code").attr("co_flags");
    return (nb::cast<long>(flags) & CO_ITERABLE_COROUTINE) != 0;
}

/// The iterator that an `await` on `o` drives, with the interpreter's errors.
nb::object awaitable_iter(nb::handle o) {
    if (PyCoro_CheckExact(o.ptr()) || is_iterable_coroutine(o.ptr()))
        return nb::borrow(o);
    PyAsyncMethods *am = Py_TYPE(o.ptr())->tp_as_async;
    if (!am || !am->am_await)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o.ptr())->tp_name);
    nb::object it = nb::steal(am->am_await(o.ptr()));
    if (!it.is_valid())
        rethrow_python_error();
    if (PyCoro_CheckExact(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
    return it;
}

} // namespace

nb::object Co::await_resume() {
    auto &p = h_.promise();
    if (p.error)
        std::rethrow_exception(p.error);
    return std::move(p.result);
}

bool PyAwait::await_ready() {
    if (!async_)
        return true;
    iter_ = awaitable_iter(value_);  // raised here, the error surfaces at the await
    return false;
}

void PyAwait::await_suspend(Co::handle h) {
    driver_ = h.promise().driver;
    driver_->awaited_iter = std::move(iter_);
}

nb::object PyAwait::await_resume() {
    if (!async_)
        return std::move(value_);
    if (driver_->resume_error) {
        nb::python_error error = std::move(*driver_->resume_error);
        driver_->resume_error.reset();
        throw error;
    }
    return std::move(driver_->resume_value);
}

nb::object Road::iter(nb::handle iterable) const {
    if (is_async)
        return iterable.attr("__aiter__")();
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid())
        rethrow_python_error();
    return it;
}

Road::Next Road::next(nb::handle iterator) const { return Next(nb::borrow(iterator), is_async); }

bool Road::Next::await_ready() {
    if (await_.is_async()) {
        await_ = PyAwait(iterator_.attr("__anext__")(), true);
        return await_.await_ready();
    }
    PyObject *item = PyIter_Next(iterator_.ptr());
    if (item)
        ready_ = nb::steal(item);
    else if (PyErr_Occurred())
        rethrow_python_error();
    return true;
}

std::optional<nb::object> Road::Next::await_resume() {
    if (!await_.is_async())
        return std::move(ready_);
    try {
        return await_.await_resume();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_StopAsyncIteration))
            return std::nullopt;
        throw;
    }
}

// ---- the Python coroutine object ------------------------------------------------------

namespace {

struct CoroutineObject {
    PyObject_HEAD
    Co::handle root;        // null once the body has ended or was closed
    Driver *driver;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    bool started;
    bool running;
};

void finish(CoroutineObject *c) {
    if (c->root) {
        Co::handle root = std::exchange(c->root, {});
        root.destroy();
    }
    c->driver->awaited_iter.reset();
    c->driver->resume_value.reset();
    c->driver->resume_error.reset();
}

/// Send `arg` into the awaited iterator; on its end, keep its value or error for the body.
PySendResult send_into_awaited(CoroutineObject *c, PyObject *arg, PyObject **out) {
    PyObject *result = nullptr;
    PySendResult r = PyIter_Send(c->driver->awaited_iter.ptr(), arg, &result);
    if (r == PYGEN_NEXT) {
        *out = result;
        return r;
    }
    c->driver->awaited_iter.reset();
    if (r == PYGEN_RETURN)
        c->driver->resume_value = nb::steal(result);
    else
        c->driver->resume_error.emplace();
    return r;
}

/// Resume the body until it yields through an awaited iterator or ends.
PySendResult advance(CoroutineObject *c, PyObject **out) {
    for (;;) {
        c->running = true;
        c->driver->leaf.resume();
        c->running = false;
        if (c->root.done()) {
            auto &p = c->root.promise();
            if (p.error) {
                std::exception_ptr error = p.error;
                try {
                    std::rethrow_exception(error);
                } catch (...) {
                    set_error_from_exception();
                }
                finish(c);
                return PYGEN_ERROR;
            }
            *out = p.result.is_valid() ? p.result.release().ptr() : Py_NewRef(Py_None);
            finish(c);
            return PYGEN_RETURN;
        }
        // The body waits on a new awaitable: start it with None.
        if (send_into_awaited(c, Py_None, out) == PYGEN_NEXT)
            return PYGEN_NEXT;
    }
}

bool refuse_when_unavailable(CoroutineObject *c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (!c->root) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    return false;
}

PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    auto *c = (CoroutineObject *) self;
    *out = nullptr;
    if (refuse_when_unavailable(c))
        return PYGEN_ERROR;
    if (!c->started) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
        return advance(c, out);
    }
    if (send_into_awaited(c, arg, out) == PYGEN_NEXT)
        return PYGEN_NEXT;
    return advance(c, out);
}

/// The Python-level result of a step: the yielded value, StopIteration(value) or the error.
PyObject *step_result(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT)
        return out;
    if (r == PYGEN_RETURN) {
        _PyGen_SetStopIterationValue(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject *coroutine_send(PyObject *self, PyObject *arg) {
    PyObject *out = nullptr;
    PySendResult r = coroutine_am_send(self, arg, &out);
    return step_result(r, out);
}

/// Set the error that throw(typ, val, tb) names, normalised as the interpreter does.
bool set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None)
        tb = nullptr;
    else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        val = typ;
        typ = (PyObject *) Py_TYPE(typ);
    } else if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    PyErr_Restore(typ, val, tb);
    if (PyExceptionClass_Check(typ)) {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        if (b)
            PyException_SetTraceback(v, b);
        PyErr_Restore(t, v, b);
    }
    return true;
}

PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *c = (CoroutineObject *) self;
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0], *val = nargs > 1 ? args[1] : nullptr, *tb = nargs > 2 ? args[2] : nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->root || !c->started) {
        // Nothing runs yet (or any more): the error ends the coroutine where it stands.
        finish(c);
        set_thrown(typ, val, tb);
        return nullptr;
    }
    PyObject *out = nullptr;
    nb::object awaited = c->driver->awaited_iter;
    nb::object thrower;
    if (awaited.is_valid()) {
        thrower = nb::steal(PyObject_GetAttrString(awaited.ptr(), "throw"));
        if (!thrower.is_valid())
            PyErr_Clear();
    }
    if (thrower.is_valid()) {
        PyObject *yielded = PyObject_CallFunctionObjArgs(thrower.ptr(), typ, val ? val : Py_None,
                                                         tb ? tb : Py_None, nullptr);
        if (yielded)
            return yielded;
        c->driver->awaited_iter.reset();
        PyObject *value = nullptr;
        if (_PyGen_FetchStopIterationValue(&value) == 0)
            c->driver->resume_value = nb::steal(value);
        else
            c->driver->resume_error.emplace();
    } else {
        c->driver->awaited_iter.reset();
        if (!set_thrown(typ, val, tb))
            return nullptr;
        c->driver->resume_error.emplace();
    }
    PySendResult r = advance(c, &out);
    return step_result(r, out);
}

PyObject *coroutine_close(PyObject *self, PyObject *) {
    auto *c = (CoroutineObject *) self;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->root || !c->started) {
        finish(c);
        Py_RETURN_NONE;
    }
    // Close what the body awaits, then raise GeneratorExit at its await.
    nb::object awaited = std::move(c->driver->awaited_iter);
    c->driver->awaited_iter.reset();
    bool closed_cleanly = true;
    if (awaited.is_valid()) {
        PyObject *closer = PyObject_GetAttrString(awaited.ptr(), "close");
        if (!closer)
            PyErr_Clear();
        else {
            PyObject *r = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (r)
                Py_DECREF(r);
            else
                closed_cleanly = false;
        }
    }
    if (closed_cleanly)
        PyErr_SetNone(PyExc_GeneratorExit);
    c->driver->resume_error.emplace();
    PyObject *out = nullptr;
    PySendResult r = advance(c, &out);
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

PyObject *coroutine_await(PyObject *self);

void coroutine_dealloc(PyObject *self) {
    auto *c = (CoroutineObject *) self;
    PyObject_GC_UnTrack(self);
    if (c->weakrefs)
        PyObject_ClearWeakRefs(self);
    finish(c);
    delete c->driver;
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroutineObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->driver->awaited_iter.ptr());
    Py_VISIT(c->driver->resume_value.ptr());
    return 0;
}

PyObject *coroutine_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", ((CoroutineObject *) self)->qualname, self);
}

PyMethodDef coroutine_methods[] = {
    {"send", (PyCFunction) coroutine_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) coroutine_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef coroutine_members[] = {
    {"__name__", T_OBJECT, offsetof(CoroutineObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(CoroutineObject, qualname), READONLY, nullptr},
    {"cr_running", T_BOOL, offsetof(CoroutineObject, running), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, (void *) coroutine_await},
    {Py_am_send, (void *) coroutine_am_send},
    {Py_tp_dealloc, (void *) coroutine_dealloc},
    {Py_tp_traverse, (void *) coroutine_traverse},
    {Py_tp_repr, (void *) coroutine_repr},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {0, nullptr}};

PyType_Spec coroutine_spec = {"kerlox_runtime.coroutine", sizeof(CoroutineObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, coroutine_slots};

// ---- the iterator that __await__ returns ----------------------------------------------

struct WaitObject {
    PyObject_HEAD
    PyObject *coroutine;
};

PySendResult wait_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coroutine_am_send(((WaitObject *) self)->coroutine, arg, out);
}

PyObject *wait_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = wait_am_send(self, Py_None, &out);
    if (r == PYGEN_RETURN) {
        // An iterator ends with StopIteration carrying the body's result.
        _PyGen_SetStopIterationValue(out);
        Py_DECREF(out);
        return nullptr;
    }
    return r == PYGEN_NEXT ? out : nullptr;
}

PyObject *wait_send(PyObject *self, PyObject *arg) { return coroutine_send(((WaitObject *) self)->coroutine, arg); }
PyObject *wait_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return coroutine_throw(((WaitObject *) self)->coroutine, args, nargs);
}
PyObject *wait_close(PyObject *self, PyObject *) { return coroutine_close(((WaitObject *) self)->coroutine, nullptr); }

void wait_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((WaitObject *) self)->coroutine);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int wait_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((WaitObject *) self)->coroutine);
    return 0;
}

PyMethodDef wait_methods[] = {
    {"send", (PyCFunction) wait_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) wait_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) wait_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wait_slots[] = {
    {Py_am_send, (void *) wait_am_send},
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) wait_iternext},
    {Py_tp_dealloc, (void *) wait_dealloc},
    {Py_tp_traverse, (void *) wait_traverse},
    {Py_tp_methods, wait_methods},
    {0, nullptr}};

PyType_Spec wait_spec = {"kerlox_runtime.coroutine_wait", sizeof(WaitObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wait_slots};

// Both types live for the whole process, like static types.
PyTypeObject *make_type(PyType_Spec *definition) {
    auto *type = (PyTypeObject *) PyType_FromSpec(definition);
    if (!type)
        rethrow_python_error();
    return type;
}

PyObject *coroutine_await(PyObject *self) {
    static PyTypeObject *wait_type = make_type(&wait_spec);
    auto *w = PyObject_GC_New(WaitObject, wait_type);
    if (!w)
        return nullptr;
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track((PyObject *) w);
    return (PyObject *) w;
}

} // namespace

nb::object make_coroutine(Co body, const std::string &name, const std::string &qualname) {
    static PyTypeObject *type = make_type(&coroutine_spec);
    auto *c = PyObject_GC_New(CoroutineObject, type);
    if (!c)
        rethrow_python_error();
    c->root = body.release();
    c->driver = new Driver();
    c->root.promise().driver = c->driver;
    c->driver->leaf = c->root;
    c->name = PyUnicode_FromString(name.c_str());
    c->qualname = PyUnicode_FromString(qualname.c_str());
    c->weakrefs = nullptr;
    c->started = c->running = false;
    PyObject_GC_Track((PyObject *) c);
    return nb::steal((PyObject *) c);
}

nb::object run_sync(Co body) {
    Driver driver;
    Co::handle root = body.release();
    root.promise().driver = &driver;
    driver.leaf = root;
    root.resume();
    bool pending = !root.done();
    std::exception_ptr error = pending ? nullptr : root.promise().error;
    nb::object result = pending ? nb::object() : std::move(root.promise().result);
    root.destroy();
    if (pending)
        raise(PyExc_RuntimeError, "a synchronous step awaited a pending awaitable");
    if (error)
        std::rethrow_exception(error);
    return result.is_valid() ? result : nb::none();
}

nb::object on_road(Road road, const char *owner, const char *method, Co body) {
    if (!road.is_async)
        return run_sync(std::move(body));
    return make_coroutine(std::move(body), method, std::string(owner) + "." + method);
}

} // namespace kx
