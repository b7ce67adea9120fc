/* executor_values.cpp: interpreter operations the executor's steps share */
#include "executor_steps.h"

namespace kx::executor {

nb::object super_of(nb::handle cls, nb::handle self) {
    nb::handle super_type((PyObject *) &PySuper_Type);
    return super_type(cls, self);
}

nb::object glue(const Namespace &ns, const char *name) { return ns["glue"].attr(name); }

} // namespace kx::executor
