/* kerlox.cloud.services.actions.show_dependencies: lists the dependencies of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(show_dependencies, m) {
    define_action(m, {
        .class_name = "ShowDependenciesAction",
        .class_doc = "Class to handle the listing of application dependencies.\n\n"
                     "This class provides functionality to list dependencies for a given environment and application.",
        .transaction = "ListApplicationDependencies",
        .params = {required("env_name"), optional("application_name"), optional("application_uuid")},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_details,
        .record = "ShowDependenciesDetails",
        .doc = "List the dependencies of an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the cloud environment.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    ShowDependenciesDetails: The dependencies, built from the answer's details.",
    });
}
