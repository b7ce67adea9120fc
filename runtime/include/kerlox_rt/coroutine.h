/* kerlox_rt/coroutine.h: C++20 coroutine bodies driven as Python coroutines */
#pragma once
#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <source_location>
#include <iterator>
#include <string>
#include <type_traits>
#include "errors.h"
#include "function.h"
#include "held.h"

namespace kx {

struct Driver;
class Namespace;

/// Memory for a body's storage, and its release (with the interpreter lock held, as every body is made and
/// ended).
KX_API void *allocate_body_storage(size_t size);
KX_API void release_body_storage(void *storage, size_t size) noexcept;

namespace detail {
/// Parameters a body may take, as declared: borrowed handles, `Held` by value, the module's namespace as
/// `const Namespace &` (the function whose call made the coroutine keeps it), plain C++ values and references
/// to what lives for the process. An owned Python object would be kept across suspensions out of the
/// collector's sight.
/// A lambda's own closure is one of them, and may be incomplete while its body is read: only a complete class
/// is asked for its bases.
template <class T> concept complete = requires { sizeof(T); };
template <class P>
constexpr bool owned_python_parameter =
    (std::conjunction_v<std::bool_constant<complete<std::remove_cvref_t<P>>>,
                        std::is_base_of<nb::object, std::remove_cvref_t<P>>> &&
     !std::is_same_v<std::remove_cvref_t<P>, Held>) ||
    (std::is_same_v<std::remove_cvref_t<P>, Namespace> && !std::is_same_v<P, const Namespace &>);
/// A body's held list adopts its `Held` parameters and drops them when it ends: one taken by reference would be
/// the caller's local, which the collector would no longer see through the caller's held list.
template <class P>
constexpr bool held_by_reference = std::is_reference_v<P> && std::is_same_v<std::remove_cvref_t<P>, Held>;
} // namespace detail

/// A coroutine body. `co_await` a Python awaitable (through Road or awaited()) or another Co, where it is made.
class Co {
public:
    struct promise_type {
        HeldList held;  // first: the parameters are adopted into it
        nb::object result;
        std::exception_ptr error;
        std::coroutine_handle<promise_type> parent;
        Driver *driver = nullptr;

        /// Takes the body's parameters, which were copied into its storage before its held list could show them
        /// (their declared types are checked by the traits below).
        template <class... P> promise_type(P &...parameters) noexcept { (adopt(parameters), ...); }
        Co get_return_object() { return Co(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        /// A nested body that ends goes on with its parent.
        struct ToParent {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept;
            void await_resume() noexcept {}
        };
        ToParent final_suspend() noexcept { return {}; }
        void return_value(nb::object value) { result = std::move(value); }
        /// The body's error, kept for its awaiter; the unwind that ends the thread goes on out of resume().
        void unhandled_exception() {
            try {
                throw;
            } catch (const abi::__forced_unwind &) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
        }
        /// Bodies are many and short-lived: the runtime keeps their freed storage for reuse.
        static void *operator new(size_t size) { return allocate_body_storage(size); }
        static void operator delete(void *storage, size_t size) noexcept { release_body_storage(storage, size); }

    private:
        void adopt(Held &value) noexcept { held.adopt(value); }
        template <class T> void adopt(T &) noexcept {}
    };
    using handle = std::coroutine_handle<promise_type>;

    Co(Co &&other) noexcept : h_(std::exchange(other.h_, {})) {}
    Co &operator=(Co &&) = delete;
    ~Co() { if (h_) h_.destroy(); }

    /// Awaiting a nested body runs it on the same driver (symmetric transfer). Only a body just made can be
    /// awaited: one kept in a local would keep its parameters out of the collector's sight until then.
    struct Nested {
        handle h;
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(handle parent) noexcept;
        KX_API nb::object await_resume();
    };
    Nested operator co_await() && noexcept { return {h_}; }

    handle release() { return std::exchange(h_, {}); }

private:
    explicit Co(handle h) : h_(h) {}
    handle h_;
};

} // namespace kx

/// A body's parameters as declared: the promise sees a `Held` parameter as an lvalue, by value or not.
template <class... P> struct std::coroutine_traits<kx::Co, P...> {
    static_assert(!(kx::detail::held_by_reference<P> || ...),
                  "a body takes a Held by value: its held list adopts a Held parameter and drops it when the body "
                  "ends, so a Held & would take the caller's local out of the collector's sight");
    static_assert(!(kx::detail::owned_python_parameter<P> || ...),
                  "a body keeps its Python parameters as nb::handle (borrowed from the call's kept arguments or "
                  "from the awaiting body's Held locals) or as Held, and its namespace as const Namespace &, so "
                  "that the collector sees them");
    using promise_type = kx::Co::promise_type;
};

namespace kx {

/// State shared by a chain of nested bodies: the innermost one and what it awaits.
struct Driver {
    Co::handle leaf;
    nb::object awaited_iter;                    // iterator of the awaited Python awaitable
    nb::object yielded;                         // what it yielded when the await started it, for the caller
    nb::object resume_value;                    // what the awaited iterator returned
    std::optional<nb::python_error> resume_error;
    std::source_location suspended_at;          // the await the chain last stopped at, for Python's tools

    /// Resume the innermost body with its held list as the running one, so that the Held locals made meanwhile
    /// join it; when control passes to another body, pass_to() makes that body's held list the running one.
    void resume() {
        detail::HeldLink *outer = detail::run_held_list(leaf.promise().held.list());
        leaf.resume();
        detail::run_held_list(outer);
    }
    /// Pass control to `body` (a nested one starting, or a parent going on): it is the innermost body now.
    std::coroutine_handle<> pass_to(Co::handle body) noexcept {
        leaf = body;
        detail::run_held_list(body.promise().held.list());
        return body;
    }
    /// `visit(object)` for every reference that the chain of bodies holds.
    template <class Visit> int visit_held(Visit &&visit) const {
        for (Co::handle body = leaf; body; body = body.promise().parent)
            if (int stop = body.promise().held.visit(visit))
                return stop;
        return 0;
    }
};

inline std::coroutine_handle<> Co::promise_type::ToParent::await_suspend(Co::handle h) noexcept {
    auto &p = h.promise();
    if (!p.parent)
        return std::noop_coroutine();
    return p.driver->pass_to(p.parent);
}

inline std::coroutine_handle<> Co::Nested::await_suspend(handle parent) noexcept {
    auto &p = h.promise();
    p.parent = parent;
    p.driver = parent.promise().driver;
    return p.driver->pass_to(h);
}

namespace detail {
template <class T> constexpr bool always_false = false;
} // namespace detail

/// Awaits a Python awaitable from a body; on the synchronous road the value is taken as it is. It takes the
/// awaitable from a `Held` local of the body, never from a temporary: a temporary made in the statement of an
/// await lives until the statement ends, across the suspension, where the collector cannot see it.
class PyAwait {
public:
    PyAwait(Held &value, bool is_async, std::source_location where)
        : value_(&value), async_(is_async), where_(where) {}
    bool await_ready() const noexcept { return !async_; }
    /// Starts the awaited iterator, as the interpreter's await does: the body stays suspended only when it yields.
    KX_API bool await_suspend(Co::handle h);
    nb::object await_resume() {
        if (!async_)
            return std::move(*value_);
        return awaited_result();
    }
    bool is_async() const { return async_; }

private:
    friend class Road;
    KX_API nb::object awaited_result();
    PyAwait(bool is_async, std::source_location where) : value_(nullptr), async_(is_async), where_(where) {}
    Held *value_;       // the body's local, taken at the await; null for an iterator given directly
    nb::object iter_;   // from the await's start until it is first sent into
    bool async_;
    std::source_location where_;
    Driver *driver_ = nullptr;
};

/// The road a twin's shared steps run on: awaits what the asynchronous services return.
struct Road {
    bool is_async;
    /// `await value` on the asynchronous road, `value` on the synchronous one; the local is taken. A suspended
    /// coroutine shows the await's line as its frame's.
    PyAwait operator()(Held &value, Site where = Site::current()) const {
        return PyAwait(value, is_async, where);
    }
    template <class T> PyAwait operator()(T &&, Site where = Site::current()) const {
        static_assert(detail::always_false<T>, "await a Held local of the body (Held x = ...; co_await road(x)): a "
                                               "temporary would be kept across the suspension out of the "
                                               "collector's sight");
        return PyAwait(is_async, where);
    }
    /// Next item of an iterator (sync road) or asynchronous iterator (async road), as `for` or
    /// `async for` takes it; unset when exhausted.
    class Next;
    KX_API Next next(Held &iterator, Site where = Site::current()) const;
    /// The iterator that `for` or `async for` takes from `iterable`, with the interpreter's errors.
    KX_API nb::object iter(nb::handle iterable) const;
};

class Road::Next {
public:
    Next(nb::handle iterator, bool is_async, std::source_location where)
        : iterator_(iterator), await_(is_async, where) {}
    KX_API bool await_ready();
    bool await_suspend(Co::handle h) { return await_.await_suspend(h); }
    KX_API Held await_resume();
private:
    bool take_next();
    nb::handle iterator_;  // borrowed from the body's local
    PyAwait await_;
    nb::object ready_;     // the synchronous road's item, taken at once
    bool exhausted_ = false;
};

/// `await value`; the local is taken.
inline PyAwait awaited(Held &value, Site where = Site::current()) {
    return PyAwait(value, true, where);
}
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
    /// A call's arguments keep the function called as well (its body's namespace lives in it).
    template <ObjectRange Objects> KeptReferences(Objects &&objects) {
        nb::handle function;
        if constexpr (requires { objects.function(); })
            function = objects.function();
        Py_ssize_t count = (Py_ssize_t) std::distance(objects.begin(), objects.end());
        PyObject *tuple = PyTuple_New(count + (function ? 1 : 0));
        if (!tuple)
            rethrow_python_error();
        Py_ssize_t index = 0;
        for (nb::handle object : objects)
            PyTuple_SET_ITEM(tuple, index++, Py_NewRef(object.ptr()));
        if (function)
            PyTuple_SET_ITEM(tuple, index, Py_NewRef(function.ptr()));
        objects_ = nb::steal(tuple);
    }
    nb::handle tuple() const { return objects_; }
private:
    nb::object objects_;
};

/// Whether dropping the coroutine without ever starting it warns "coroutine '...' was never awaited".
enum class NeverAwaited { warn, quiet };

/// Wrap a body in a Python coroutine object (the body starts at the first send), made by a call of `function`, a
/// function of the runtime: it takes that function's names, code and globals, as a compiled coroutine takes its
/// function's, and keeps `kept` (what the body borrows) and the function. Dropped or collected while suspended, it
/// is closed: GeneratorExit goes into what it awaits, then into the body.
KX_API nb::object make_coroutine(Co body, nb::handle function, KeptReferences kept,
                                 NeverAwaited never_awaited = NeverAwaited::warn);
/// The same for a body that borrows the arguments of the call `made_by`, whose function made it.
KX_API nb::object make_coroutine(Co body, Args &made_by, NeverAwaited never_awaited = NeverAwaited::warn);

/// Run a body to completion on the calling thread; it must not await a pending awaitable.
KX_API nb::object run_sync(Co body);

/// A twin's method result for the call `made_by`: the body run to completion on the synchronous road, a
/// coroutine object of the call's function on the asynchronous one. The call's arguments, which the body borrows,
/// are kept for the coroutine object only, since a synchronous run ends within the call that holds them.
inline nb::object on_road(Road road, Co body, Args &made_by) {
    if (!road.is_async)
        return run_sync(std::move(body));
    return make_coroutine(std::move(body), made_by);
}

} // namespace kx
