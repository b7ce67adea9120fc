/* kerlox.cloud.services.actions.drop_dependency: removes a dependency of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(drop_dependency, m) {
    define_action(m, {
        .class_name = "DropDepenencyAction",
        .class_doc = "Class to handle the deletion of an application dependency.\n\n"
                     "This class provides functionality to remove a specified dependency for a given environment and "
                     "application.",
        .transaction = "RemoveApplicationDependency",
        .params = {required("dependency_name"),
                   required("env_name"),
                   optional("application_name"),
                   optional("application_uuid")},
        .payload = {"env_name", "dependency_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Remove a dependency from an application.\n"
               "\n"
               "Args:\n"
               "    dependency_name (str): The name of the dependency to remove.\n"
               "    env_name (str): The name of the cloud environment.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the removal has been sent.",
    });
}
