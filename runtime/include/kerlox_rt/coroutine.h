/* kerlox_rt/coroutine.h: C++20 coroutine bodies driven as Python coroutines */
#pragma once
#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <iterator>
#include <string>
#include <type_traits>
#include "errors.h"

namespace kx {

/// State shared by a chain of nested bodies: the innermost one and what it awaits.
struct Driver {
    std::coroutine_handle<> leaf;
    nb::object awaited_iter;                    // iterator of the awaited Python awaitable
    nb::object resume_value;                    // what the awaited iterator returned
    std::optional<nb::python_error> resume_error;
};

/// A coroutine body. `co_await` a Python awaitable (through Road or awaited()) or another Co.
class Co {
public:
    struct promise_type {
        nb::object result;
        std::exception_ptr error;
        std::coroutine_handle<> parent;
        Driver *driver = nullptr;

        Co get_return_object() { return Co(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct ToParent {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(handle h) noexcept {
                    auto &p = h.promise();
                    if (!p.parent)
                        return std::noop_coroutine();
                    p.driver->leaf = p.parent;
                    return p.parent;
                }
                void await_resume() noexcept {}
            };
            return ToParent{};
        }
        void return_value(nb::object value) { result = std::move(value); }
        void unhandled_exception() { error = std::current_exception(); }
    };
    using handle = std::coroutine_handle<promise_type>;

    Co(Co &&other) noexcept : h_(std::exchange(other.h_, {})) {}
    Co &operator=(Co &&) = delete;
    ~Co() { if (h_) h_.destroy(); }

    // Awaiting a nested body runs it on the same driver (symmetric transfer).
    bool await_ready() const noexcept { return false; }
    template <class P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
        auto &p = h_.promise();
        p.parent = parent;
        p.driver = parent.promise().driver;
        p.driver->leaf = h_;
        return h_;
    }
    KX_API nb::object await_resume();

    handle release() { return std::exchange(h_, {}); }

private:
    explicit Co(handle h) : h_(h) {}
    handle h_;
};

/// Awaits a Python awaitable from a body; on the synchronous road the value is taken as it is.
class PyAwait {
public:
    PyAwait(nb::object value, bool is_async) : value_(std::move(value)), async_(is_async) {}
    KX_API bool await_ready();
    KX_API void await_suspend(Co::handle h);
    KX_API nb::object await_resume();
    bool is_async() const { return async_; }
    /// Await an iterator already taken from an awaitable (as `async for` takes it from __anext__).
    void take_iterator(nb::object iter) { iter_ = std::move(iter); }
private:
    nb::object value_;
    nb::object iter_;
    bool async_;
    Driver *driver_ = nullptr;
};

/// The road a twin's shared steps run on: awaits what the asynchronous services return.
struct Road {
    bool is_async;
    PyAwait operator()(nb::object value) const { return PyAwait(std::move(value), is_async); }
    /// Next item of an iterator (sync road) or asynchronous iterator (async road), as `for` or
    /// `async for` takes it; empty when exhausted.
    class Next;
    KX_API Next next(nb::handle iterator) const;
    /// The iterator that `for` or `async for` takes from `iterable`, with the interpreter's errors.
    KX_API nb::object iter(nb::handle iterable) const;
};

class Road::Next {
public:
    Next(nb::handle iterator, bool is_async) : iterator_(iterator), await_(nb::none(), is_async) {}
    KX_API bool await_ready();
    void await_suspend(Co::handle h) { await_.await_suspend(h); }
    KX_API std::optional<nb::object> await_resume();
private:
    nb::handle iterator_;  // borrowed: the caller holds it across the await
    PyAwait await_;
    std::optional<nb::object> ready_;
    bool exhausted_ = false;
};

inline PyAwait awaited(nb::object value) { return PyAwait(std::move(value), true); }
inline constexpr Road sync_road{false};
inline constexpr Road async_road{true};

/// A range of objects (a vector, or the bound arguments of a call) that is not itself a Python object.
template <class Objects>
concept ObjectRange = !std::is_base_of_v<nb::handle, std::remove_cvref_t<Objects>> &&
                      requires(Objects &objects) {
                          { *objects.begin() } -> std::convertible_to<nb::handle>;
                          objects.end();
                      };

/// The objects a body refers to through borrowed handles (its arguments, as a tuple or a range). The
/// coroutine object owns them and shows them to the cycle collector, so a cycle through them is collected;
/// a reference that a body owns itself stays hidden from the collector and keeps such a cycle alive.
class KeptReferences {
public:
    KeptReferences() = default;
    KeptReferences(nb::tuple objects) : objects_(std::move(objects)) {}
    template <ObjectRange Objects> KeptReferences(Objects &&objects) {
        PyObject *tuple = PyTuple_New((Py_ssize_t) std::distance(objects.begin(), objects.end()));
        if (!tuple)
            rethrow_python_error();
        Py_ssize_t index = 0;
        for (nb::handle object : objects)
            PyTuple_SET_ITEM(tuple, index++, Py_NewRef(object.ptr()));
        objects_ = nb::steal(tuple);
    }
    nb::handle tuple() const { return objects_; }
private:
    nb::object objects_;
};

/// Whether dropping the coroutine without ever starting it warns "coroutine '...' was never awaited".
enum class NeverAwaited { warn, quiet };

/// A coroutine's `__name__` and `__qualname__`, interned once, when the method that makes it is defined.
struct CoroutineNames {
    PyObject *name;
    PyObject *qualname;
};
/// The names of `owner.method`'s coroutines (`method` alone when `owner` is null); kept for the process.
KX_API CoroutineNames coroutine_names(const char *owner, const char *method);

/// Wrap a body in a Python coroutine object (the body starts at the first send). Dropped or collected
/// while suspended, it is closed: GeneratorExit goes into what it awaits, then into the body.
KX_API nb::object make_coroutine(Co body, CoroutineNames names, KeptReferences kept = {},
                                 NeverAwaited never_awaited = NeverAwaited::warn);
KX_API nb::object make_coroutine(Co body, const std::string &name, const std::string &qualname,
                                 KeptReferences kept = {}, NeverAwaited never_awaited = NeverAwaited::warn);

/// Run a body to completion on the calling thread; it must not await a pending awaitable.
KX_API nb::object run_sync(Co body);

/// A twin's method result: the body run to completion on the synchronous road, a coroutine object with
/// `names` on the asynchronous one. The kept references (the call's arguments, which the body borrows) are
/// taken for the coroutine object only, since a synchronous run ends within the call that holds them.
template <class Kept> nb::object on_road(Road road, CoroutineNames names, Co body, Kept &kept) {
    if (!road.is_async)
        return run_sync(std::move(body));
    return make_coroutine(std::move(body), names, KeptReferences(kept));
}

} // namespace kx
