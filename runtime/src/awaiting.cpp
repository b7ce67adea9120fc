/* runtime/src/awaiting.cpp: what a C++ body's `await` and `async for` do, and running a body synchronously */
#include <kerlox_rt/coroutine.h>
#include <kerlox_rt/calls.h>
#include "suspendable.h"

namespace kx {

namespace {

/// Whether the generator `o` was made a coroutine by types.coroutine, so that an await drives it as it is.
bool is_iterable_coroutine(PyObject *o) {
    nb::object flags = cached_attribute(cached_attribute(o, "gi_code"_n), "co_flags"_n);
    return (nb::cast<long>(flags) & CO_ITERABLE_COROUTINE) != 0;
}

/// Apart from the common awaitables: a generator that types.coroutine made a coroutine, awaited as it is (a new
/// reference), or the interpreter's error for an object without __await__ (null).
[[gnu::noinline, gnu::cold]] PyObject *generator_or_refused(PyObject *o) {
    try {
        if (PyGen_CheckExact(o) && is_iterable_coroutine(o))
            return Py_NewRef(o);
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

/// The interpreter's error for what `__await__` gave when it is no iterator (null); `given` is let go.
[[gnu::noinline, gnu::cold]] PyObject *refuse_iterator(PyObject *given) {
    nb::object it = nb::steal(given);
    if (PyCoro_CheckExact(given))
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    else
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(given)->tp_name);
    return nullptr;
}

/// The iterator that an `await` on `o` drives, with the interpreter's errors: a new reference, or null with the
/// error set. A body drives a coroutine of the runtime itself, by its send slot (it sends, throws and closes as its
/// `__await__` iterator would), as the interpreter drives a compiled one; Python's `await` steps the iterator of
/// its `__await__`.
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (is_runtime_coroutine(o))
        return ready_for_await(o) ? Py_NewRef(o) : nullptr;
    if (type == &PyCoro_Type)
        return Py_NewRef(o);
    PyAsyncMethods *am = type->tp_as_async;
    if (!am || !am->am_await) [[unlikely]]
        return generator_or_refused(o);
    PyObject *it = am->am_await(o);
    if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) [[unlikely]]
        return refuse_iterator(it);
    return it;
}

/// Whether a compiled coroutine can be awaited: not when it is suspended in an await of its own, as it belongs to
/// its awaiter then (false, with the error set).
[[gnu::noinline, gnu::cold]] bool not_awaited_already(nb::handle coroutine) {
    try {
        if (cached_attribute(coroutine, "cr_await"_n).is_none())
            return true;
        raise(PyExc_RuntimeError, "coroutine is being awaited already");
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return false;
    }
}

/// The error in flight, as failed at the await `where`: what goes wrong in an await is the await's failure, as
/// for the line of an `await` in Python (call inside a catch block only).
[[noreturn]] void failed_at(std::source_location where) {
    set_error_from_exception();
    throw located_error(where);
}

} // namespace

nb::object Co::Nested::await_resume() {
    auto &p = h.promise();
    if (p.error)
        std::rethrow_exception(p.error);
    return std::move(p.result);
}

bool PyAwait::await_suspend(Co::handle h) {
    Driver &driver = *h.promise().driver;
    driver_ = &driver;
    driver.suspended_at = where_;
    if (value_) {
        // The iterator is all the await drives: the awaitable itself is let go, as the interpreter's await does.
        nb::object awaitable = std::move(*value_);
        iter_ = nb::steal(awaitable_iter(awaitable.ptr()));
    }
    if (!iter_.is_valid() || (PyCoro_CheckExact(iter_.ptr()) && !not_awaited_already(iter_))) [[unlikely]] {
        // The body goes on at once, and the error surfaces at the await.
        driver.resume_error.emplace();
        return false;
    }
    // An awaitable that ends at once gives its value without a suspension, as under the interpreter's await; one
    // that yields hands what it yielded to the coroutine's caller, and is resumed from there.
    PyObject *yielded = nullptr;
    if (send_to_awaited(driver, std::move(iter_), Py_None, &yielded) != PYGEN_NEXT)
        return false;
    driver.yielded = nb::steal(yielded);
    return true;
}

nb::object PyAwait::awaited_result() {
    if (driver_->resume_error) [[unlikely]] {
        nb::python_error error = std::move(*driver_->resume_error);
        driver_->resume_error.reset();
        error.restore();
        throw located_error(where_);
    }
    return std::move(driver_->resume_value);
}

nb::object Road::iter(nb::handle iterable) const {
    if (!is_async) {
        nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
        if (!it.is_valid())
            rethrow_python_error();
        return it;
    }
    // Special methods come from the type, as the interpreter looks them up.
    PyTypeObject *type = Py_TYPE(iterable.ptr());
    unaryfunc aiter = type->tp_as_async ? type->tp_as_async->am_aiter : nullptr;
    if (!aiter)
        raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", type->tp_name);
    nb::object it = nb::steal(aiter(iterable.ptr()));
    if (!it.is_valid())
        rethrow_python_error();
    PyAsyncMethods *am = Py_TYPE(it.ptr())->tp_as_async;
    if (!am || !am->am_anext)
        raise(PyExc_TypeError,
              "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
              Py_TYPE(it.ptr())->tp_name);
    return it;
}

Road::Next Road::next(Held &iterator, std::source_location where) const { return Next(iterator, is_async, where); }

bool Road::Next::await_ready() {
    try {
        return take_next();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        failed_at(await_.where_);
    }
}

bool Road::Next::take_next() {
    if (!await_.is_async()) {
        PyObject *item = PyIter_Next(iterator_.ptr());
        if (item)
            ready_ = nb::steal(item);
        else if (PyErr_Occurred())
            rethrow_python_error();
        return true;
    }
    PyTypeObject *type = Py_TYPE(iterator_.ptr());
    unaryfunc anext = type->tp_as_async ? type->tp_as_async->am_anext : nullptr;
    if (!anext)
        raise(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s", type->tp_name);
    nb::object awaitable = nb::steal(anext(iterator_.ptr()));
    if (!awaitable.is_valid()) {
        // StopAsyncIteration from __anext__ itself ends the loop, as from what it returns.
        if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
            rethrow_python_error();
        PyErr_Clear();
        exhausted_ = true;
        return true;
    }
    await_.iter_ = nb::steal(awaitable_iter(awaitable.ptr()));
    if (!await_.iter_.is_valid()) {
        interpreter::raise_from_current(PyExc_TypeError,
                                        "'async for' received an invalid object from __anext__: %.100s",
                                        Py_TYPE(awaitable.ptr())->tp_name);
        rethrow_python_error();
    }
    return await_.await_ready();
}

Held Road::Next::await_resume() {
    if (!await_.is_async())
        return std::move(ready_);
    if (exhausted_)
        return {};
    try {
        return await_.await_resume();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_StopAsyncIteration))
            return {};
        throw;
    }
}

nb::object run_sync(Co body) {
    Driver driver;
    Co::handle root = body.release();
    root.promise().driver = &driver;
    driver.leaf = root;
    driver.resume();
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

} // namespace kx
