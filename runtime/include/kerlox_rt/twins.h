/* kerlox_rt/twins.h: one body of steps for a synchronous class and its asynchronous twin */
#pragma once
#include "coroutine.h"
#include "function.h"

namespace kx {

/// The body of a twin's method that runs `steps(twin, arguments)` on the twin's road: to completion on the
/// synchronous one, as a coroutine object named `<twin.name>.<method>` on the asynchronous one, which keeps
/// the call's arguments that the steps borrow. `Twin` (with `name` and `road`) lives for the process. The
/// coroutines show `where` (the method's definition) as the place they are defined at.
template <class Twin, class Steps>
Body road_method(const Twin &twin, const char *method, Steps steps,
                 std::source_location where = std::source_location::current()) {
    const Twin *road = &twin;
    CoroutineNames names = coroutine_names(twin.name, method, where);
    return [road, names, steps](Args &a) { return on_road(road->road, names, steps(*road, a), a); };
}

} // namespace kx
