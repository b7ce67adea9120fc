/* kerlox.cloud.services.actions.put_secret: adds a secret to an environment of an application */
#include "action_frame.h"

using namespace kx::cloud;

// One define_action call defines PutSecretAction.
KX_MODULE(put_secret, m) {
    // Both secret_name and secret_value are required and are sent with the environment and
    // application values, five keys for five parameters; Result::sent names no record, and the
    // documented return is True once the secret is sent.
    define_action(m, {
        .class_name = "PutSecretAction",
        .class_doc = "Action class for adding a secret to an application.",
        .transaction = "CreateSecret",
        .params = {required("secret_name", "The name of the secret."),
                   required("secret_value", "The value of the secret."),
                   env_name(),
                   application_uuid(),
                   application_name()},
        .payload = {"secret_name", "secret_value", "env_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Add a secret to an environment of an application.",
        .returns_doc = "True once the secret has been sent.",
    });
}
