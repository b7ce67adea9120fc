/* kerlox.cloud.services.actions.make_env: creates an environment of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(make_env, m) {
    define_action(m, {
        .class_name = "MakeEnvAction",
        .class_doc = "Class to handle the creation of an environment action.",
        .transaction = "EnvCreate",
        .params = {keyword_only(required("env_name")),
                   keyword_only(optional("application_name")),
                   keyword_only(optional("application_uuid"))},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "MakeEnvResponse",
        .doc = "Create an environment for an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the environment to create.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    MakeEnvResponse: The response built from the answer.",
    });
}
