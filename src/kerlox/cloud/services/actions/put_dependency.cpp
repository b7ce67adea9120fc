/* kerlox.cloud.services.actions.put_dependency: adds a dependency to an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(put_dependency, m) {
    define_action(m, {
        .class_name = "PutDepenencyAction",
        .class_doc = "Action class for adding a dependency to an application.",
        .transaction = "AddApplicationDependency",
        .params = {required("dependency_name"),
                   required("env_name"),
                   optional("application_name"),
                   optional("application_uuid")},
        .payload = {"env_name", "dependency_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Add a dependency to an application.\n"
               "\n"
               "Args:\n"
               "    dependency_name (str): The name of the dependency to add.\n"
               "    env_name (str): The name of the cloud environment.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the dependency has been sent.",
    });
}
