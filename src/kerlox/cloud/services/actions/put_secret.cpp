/* kerlox.cloud.services.actions.put_secret: adds a secret to an environment of an application */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(put_secret, m) {
    define_action(m, {
        .class_name = "PutSecretAction",
        .class_doc = "Action class for adding a secret to an application.",
        .transaction = "CreateSecret",
        .params = {required("secret_name"),
                   required("secret_value"),
                   required("env_name"),
                   optional("application_uuid"),
                   optional("application_name")},
        .payload = {"secret_name", "secret_value", "env_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Add a secret to an environment of an application.\n"
               "\n"
               "Args:\n"
               "    secret_name (str): The name of the secret.\n"
               "    secret_value (str): The value of the secret.\n"
               "    env_name (str): The name of the environment.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the secret has been sent.",
    });
}
