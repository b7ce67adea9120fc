/* kerlox.cloud.services.actions.publish_db: exposes the database of an application */
#include "action_frame.h"

using namespace kx::cloud;

// PublishDBAction is defined by a single define_action call.
KX_MODULE(publish_db, m) {
    // typing.Any is imported because the declared return is dict[str, Any], and
    // result_must_be_dict requires the details mapping to be a dict; ip_address is the one
    // optional parameter and comes last in both the parameters and the payload.
    define_action(m, {
        .imports = {{"typing", "Any"}},
        .class_name = "PublishDBAction",
        .class_doc = "Class to handle the exposure of a database.\n\n"
                     "This class provides functionality to expose a database for a given environment and application.",
        .transaction = "ExposeApplicationDB",
        .params = {env_name(),
                   application_name(),
                   application_uuid(),
                   optional("ip_address", "The IP address to which the database is exposed.")},
        .payload = {"env_name", "application_uuid", "application_name", "ip_address"},
        .result = Result::details_mapping,
        .returns = "dict[str, Any]",
        .result_must_be_dict = true,
        .summary = "Expose the database of an application.",
        .returns_doc = "The details of the exposure, from the answer.",
    });
}
