/* kerlox.cloud.services.actions.drop_secret: deletes a secret of an environment */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(drop_secret, m) {
    define_action(m, {
        .class_name = "DropSecretAction",
        .class_doc = "Class to handle the deletion of a secret.\n\n"
                     "This class provides functionality to remove a specified secret for a given environment and "
                     "application.",
        .transaction = "DropSecret",
        .params = {required("secret_name"),
                   required("env_name"),
                   optional("application_uuid"),
                   optional("application_name")},
        .payload = {"env_name", "secret_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Delete a secret from an environment of an application.\n"
               "\n"
               "Args:\n"
               "    secret_name (str): The name of the secret.\n"
               "    env_name (str): The name of the environment.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the deletion has been sent.",
    });
}
