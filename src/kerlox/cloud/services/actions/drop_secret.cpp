/* kerlox.cloud.services.actions.drop_secret: deletes a secret of an environment */
#include "action_frame.h"

using namespace kx::cloud;

// Builds DropSecretAction in this module on CloudActionBase, after define_action imports base64
// and that base class.
KX_MODULE(drop_secret, m) {
    // Here application_uuid comes before application_name in both the signature and the payload.
    // secret_name and env_name must be exactly str, so a subclass or None is refused, while the
    // two optional ones default to None.
    define_action(m, {
        .class_name = "DropSecretAction",
        .class_doc = "Class to handle the deletion of a secret.\n\n"
                     "This class provides functionality to remove a specified secret for a given environment and "
                     "application.",
        .transaction = "DropSecret",
        .params = {required("secret_name", "The name of the secret."),
                   env_name(),
                   application_uuid(),
                   application_name()},
        .payload = {"env_name", "secret_name", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Delete a secret from an environment of an application.",
        .returns_doc = "True once the deletion has been sent.",
    });
}
