/* kerlox.cloud.services.actions.show_envs: lists the environments of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(show_envs, m) {
    define_action(m, {
        .class_name = "ShowEnvsAction",
        .class_doc = "Class to handle the listing of environments.\n\n"
                     "This class provides functionality to list environments for a given application.",
        .transaction = "EnvList",
        .params = {keyword_only(optional("application_name")), keyword_only(optional("application_uuid"))},
        .payload = {"application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "ShowEnvsResponse",
        .doc = "List the environments of an application.\n"
               "\n"
               "Args:\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    ShowEnvsResponse: The response built from the answer.",
    });
}
