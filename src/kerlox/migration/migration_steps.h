/* migration_steps.h: steps that the migration modules share */
#pragma once
#include <kerlox_rt/runtime.h>

namespace kx::migration {

/// `glue.<name>` of the module's vocabulary alias (`import kerlox_glue as glue`), read at each use.
template <Literal L> nb::object glue(const Namespace &ns, Name<L> name) {
    return cached_attribute(ns["glue"_n], name);
}

/// Go on when the data layer's `result` succeeded; else raise the error that `failure(result)` makes, from the
/// result's `exception`.
template <class Failure> void check_success(nb::handle result, Failure &&failure) {
    if (truthy(cached_attribute(result, "success"_n))) [[likely]]
        return;
    nb::object error = failure(result);
    raise_from(error, cached_attribute(result, "exception"_n));
}

} // namespace kx::migration
