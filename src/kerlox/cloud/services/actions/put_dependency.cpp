/* kerlox.cloud.services.actions.put_dependency: adds a dependency to an application */
#include "action_frame.h"

using namespace kx::cloud;

// PutDepenencyAction is made by a single define_action call.
KX_MODULE(put_dependency, m) {
    // dependency_name is the first parameter and the only required one of its own, yet the payload
    // puts env_name before it; Result::sent builds no record, and the documented return is True.
    define_action(m, {
        .class_name = "PutDepenencyAction",
        .class_doc = "Action class for adding a dependency to an application.",
        .transaction = "AddApplicationDependency",
        .params = {required("dependency_name", "The name of the dependency to add."),
                   env_name(),
                   application_name(),
                   application_uuid()},
        .payload = {"env_name", "dependency_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Add a dependency to an application.",
        .returns_doc = "True once the dependency has been sent.",
    });
}
