/* runtime/src/startup.cpp: the runtime's types, made when the first module starts */
#include "types.h"
#include <kerlox_rt/held.h>

namespace kx {

RuntimeTypes runtime_types = {};

namespace detail {
__thread HeldLink *running_frame = nullptr;
}

namespace {

/// Keep the first type made for `slot`: another thread may have made one while this one was being made.
template <class State, class Make> void keep(RuntimeType<State> &slot, Make make) {
    if (slot.type)
        return;
    RuntimeType<State> made = make();
    if (slot.type)
        Py_DECREF(made.type);
    else
        slot = made;
}

} // namespace

void start_runtime(const Namespace &ns) {
    keep(runtime_types.function, new_function_type);
    keep(runtime_types.coroutine, new_coroutine_type);
    keep(runtime_types.coroutine_wait, new_coroutine_wait_type);
    keep(runtime_types.generator, [&] { return new_generator_type(ns); });
    keep(runtime_types.attribute_key, new_attribute_key_type);
}

} // namespace kx
