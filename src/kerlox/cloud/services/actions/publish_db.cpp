/* kerlox.cloud.services.actions.publish_db: exposes the database of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(publish_db, m) {
    define_action(m, {
        .imports = {{"typing", "Any"}},
        .class_name = "PublishDBAction",
        .class_doc = "Class to handle the exposure of a database.\n\n"
                     "This class provides functionality to expose a database for a given environment and application.",
        .transaction = "ExposeApplicationDB",
        .params = {required("env_name"),
                   optional("application_name"),
                   optional("application_uuid"),
                   optional("ip_address")},
        .payload = {"env_name", "application_uuid", "application_name", "ip_address"},
        .result = Result::details_mapping,
        .returns = "dict[str, Any]",
        .result_must_be_dict = true,
        .doc = "Expose the database of an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the cloud environment.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "    ip_address (str | None): The IP address to which the database is exposed. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    dict[str, Any]: The details of the exposure, from the answer.",
    });
}
