/* kerlox.cloud.services.actions.drop_dependency: removes a dependency of an application */
#include "action_frame.h"

using namespace kx::cloud;

// define_action gives this module base64 and CloudActionBase before DropDepenencyAction is built
// on CloudActionBase.
KX_MODULE(drop_dependency, m) {
    // dependency_name comes first and must be exactly a str, so it is tested before env_name. Each
    // call sends data (self._credentials_data() as Base64 text) plus the four declared keys, then
    // returns True.
    define_action(m, {
        .class_name = "DropDepenencyAction",
        .class_doc = "Class to handle the deletion of an application dependency.\n\n"
                     "This class provides functionality to remove a specified dependency for a given environment and "
                     "application.",
        .transaction = "RemoveApplicationDependency",
        .params = {required("dependency_name", "The name of the dependency to remove."),
                   env_name(),
                   application_name(),
                   application_uuid()},
        .payload = {"env_name", "dependency_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Remove a dependency from an application.",
        .returns_doc = "True once the removal has been sent.",
    });
}
