/* kerlox.cloud.services.actions.grant_basic_auth: grants basic authentication to an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(grant_basic_auth, m) {
    define_action(m, {
        .class_name = "GrantBasicAuthAction",
        .class_doc = "Action class for adding basic authentication.",
        .transaction = "GrantBasicAuth",
        .params = {required("env_name"),
                   optional("username"),
                   optional("password"),
                   optional("application_name"),
                   optional("application_uuid")},
        .payload = {"env_name", "username", "password", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "GrantBasicAuthResponse",
        .doc = "Grant basic authentication to an environment of an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the environment.\n"
               "    username (str | None): The user name for basic authentication. Defaults to None.\n"
               "    password (str | None): The password for basic authentication. Defaults to None.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    GrantBasicAuthResponse: The response built from the answer.",
    });
}
