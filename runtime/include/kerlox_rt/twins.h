/* kerlox_rt/twins.h: one body of steps for a synchronous class and its asynchronous twin */
#pragma once
#include <concepts>
#include <cstddef>
#include <type_traits>
#include "coroutine.h"
#include "function.h"

namespace kx {

/// The first member of what describes a twin `Twin`, declared there as `NamedFields<Twin> named{};`. A twin is
/// initialised by naming its fields (`{.name = ..., .road = ...}`), so that a field added later shifts none of the
/// others. Written by position, in any spelling, the list would give `named` its value first, and there is none
/// to give: `{}` would use the explicit constructor, `NamedFields<Twin>{}` a private one (only `Twin`'s own
/// declaration, its friend, makes one), and another twin's a deleted copy. Nor is a twin copied: the methods refer
/// to the twin itself, whose lookups (globals and methods) keep their caches.
template <class Twin> class NamedFields {
    friend Twin;
    explicit NamedFields() = default;

public:
    NamedFields(const NamedFields &) = delete;
    NamedFields &operator=(const NamedFields &) = delete;
};

/// What describes one twin: `NamedFields<T> named{}` first, the class's name and its road, then whatever else
/// the twins differ in.
template <class T>
concept TwinDescription = std::is_standard_layout_v<T> && requires(const T &twin) {
    { twin.named } -> std::same_as<const NamedFields<T> &>;
    { twin.name } -> std::convertible_to<const char *>;
    { twin.road } -> std::convertible_to<Road>;
} && offsetof(T, named) == 0;

/// `method` as a method of the twin's class, with `body`: a coroutine function on the asynchronous road, whose
/// coroutines take its names (`<twin.name>.<method.name>`) and its definition, where `method` is written. The
/// twin is a template argument, so it has static storage: the body refers to it for the process.
template <const auto &twin>
    requires TwinDescription<std::remove_cvref_t<decltype(twin)>>
FunctionSpec twin_method(FunctionSpec method, Body body) {
    // A body given here would be dropped without a word.
    if (method.body)
        raise(PyExc_TypeError, "%s.%s: a twin's method takes its body from the twin", twin.name, method.name.c_str());
    method.body = std::move(body);
    method.is_coroutine = twin.road.is_async;
    return method;
}

/// `method` with the body that runs `steps(twin, arguments)` on the twin's road: to completion on the
/// synchronous one; on the asynchronous one it returns the coroutine object, which keeps the call's arguments
/// that the steps borrow.
template <const auto &twin, class Steps>
    requires TwinDescription<std::remove_cvref_t<decltype(twin)>>
FunctionSpec road_method(FunctionSpec method, Steps steps) {
    return twin_method<twin>(std::move(method),
                             [steps](Args &a) { return on_road(twin.road, steps(twin, a), a); });
}

/// The same for a method whose call checks its arguments before the asynchronous road's coroutine exists: a plain
/// method that returns a coroutine, as Python writes one, not a coroutine function (inspect, asyncio and
/// mock.create_autospec tell the two apart).
template <const auto &twin, class Steps>
    requires TwinDescription<std::remove_cvref_t<decltype(twin)>>
FunctionSpec plain_road_method(FunctionSpec method, Steps steps) {
    FunctionSpec made = road_method<twin>(std::move(method), std::move(steps));
    made.is_coroutine = false;
    return made;
}

} // namespace kx
