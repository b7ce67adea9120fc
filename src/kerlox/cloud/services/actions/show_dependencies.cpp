/* kerlox.cloud.services.actions.show_dependencies: lists the dependencies of an application */
#include "action_frame.h"

using namespace kx::cloud;

// ShowDependenciesAction is defined by one define_action call.
KX_MODULE(show_dependencies, m) {
    // The environment and application helpers give three parameters, all sent in the payload with
    // the uuid before the name; the result is a ShowDependenciesDetails record built from the
    // answer's details.
    define_action(m, {
        .class_name = "ShowDependenciesAction",
        .class_doc = "Class to handle the listing of application dependencies.\n\n"
                     "This class provides functionality to list dependencies for a given environment and application.",
        .transaction = "ListApplicationDependencies",
        .params = {env_name(), application_name(), application_uuid()},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_details,
        .record = "ShowDependenciesDetails",
        .summary = "List the dependencies of an application.",
        .returns_doc = "The dependencies, built from the answer's details.",
    });
}
