/* runtime/src/awaiting.cpp: what a C++ body's `await` and `async for` do, and running a body synchronously */
#include <kerlox_rt/coroutine.h>
#include <kerlox_rt/calls.h>
#include "suspendable.h"

namespace kx {

namespace {

bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o))
        return false;
    nb::object flags = cached_attribute(cached_attribute(o, "gi_code"_n), "co_flags"_n);
    return (nb::cast<long>(flags) & CO_ITERABLE_COROUTINE) != 0;
}

/// The iterator that an `await` on `o` drives, with the interpreter's errors. A body drives a coroutine of the
/// runtime itself, by its send slot (it sends, throws and closes as its `__await__` iterator would), as the
/// interpreter drives a compiled one; Python's `await` steps the iterator of its `__await__`.
nb::object awaitable_iter(nb::handle o) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    if (type == runtime_types.coroutine.type) {
        if (!ready_for_await(o.ptr()))
            rethrow_python_error();
        return nb::borrow(o);
    }
    if (type == &PyCoro_Type || is_iterable_coroutine(o.ptr()))
        return nb::borrow(o);
    PyAsyncMethods *am = type->tp_as_async;
    if (!am || !am->am_await)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
    nb::object it = nb::steal(am->am_await(o.ptr()));
    if (!it.is_valid())
        rethrow_python_error();
    if (PyCoro_CheckExact(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
    return it;
}

/// A compiled coroutine suspended in an await of its own belongs to its awaiter already.
void refuse_coroutine_being_awaited(nb::handle iter) {
    if (!PyCoro_CheckExact(iter.ptr()))
        return;
    if (!cached_attribute(iter, "cr_await"_n).is_none())
        raise(PyExc_RuntimeError, "coroutine is being awaited already");
}

/// `iter.send(None)` as PyIter_Send takes it, by the send slot straight away where the iterator has one.
PySendResult send_none(PyObject *iter, PyObject **out) {
    PyAsyncMethods *am = Py_TYPE(iter)->tp_as_async;
    if (am && am->am_send) [[likely]]
        return am->am_send(iter, Py_None, out);
    return PyIter_Send(iter, Py_None, out);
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
    driver_ = h.promise().driver;
    driver_->suspended_at = where_;
    try {
        if (value_) {
            // The iterator is all the await drives: the awaitable itself is let go, as the interpreter's await does.
            nb::object awaitable = std::move(*value_);
            iter_ = awaitable_iter(awaitable);
        }
        refuse_coroutine_being_awaited(iter_);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // The body goes on at once, and the error surfaces at the await.
        set_error_from_exception();
        driver_->resume_error.emplace();
        return false;
    }
    // An awaitable that ends at once gives its value without a suspension, as under the interpreter's await; one
    // that yields hands what it yielded to the coroutine's caller, and is resumed from there.
    PyObject *out = nullptr;
    PySendResult r = send_none(iter_.ptr(), &out);
    if (r == PYGEN_NEXT) {
        driver_->awaited_iter = std::move(iter_);
        driver_->yielded = nb::steal(out);
        return true;
    }
    nb::object ended = std::move(iter_);
    if (r == PYGEN_RETURN)
        driver_->resume_value = nb::steal(out);
    else
        driver_->resume_error.emplace();
    return false;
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
    nb::object iter;
    try {
        iter = awaitable_iter(awaitable);
    } catch (nb::python_error &e) {
        e.restore();
        interpreter::raise_from_current(PyExc_TypeError,
                                        "'async for' received an invalid object from __anext__: %.100s",
                                        Py_TYPE(awaitable.ptr())->tp_name);
        rethrow_python_error();
    }
    await_.iter_ = std::move(iter);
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
