/* kerlox.cloud.services.actions.grant_basic_auth: grants basic authentication to an application */
#include "action_frame.h"

using namespace kx::cloud;

// The module's only work is this one define_action call, which builds GrantBasicAuthAction on
// CloudActionBase-style terms from the specification below.
KX_MODULE(grant_basic_auth, m) {
    // The five parameters and the five payload keys name the same values in a different order;
    // username and password are optional, and the answer is handled as record_from_answer with the
    // record GrantBasicAuthResponse.
    define_action(m, {
        .class_name = "GrantBasicAuthAction",
        .class_doc = "Action class for adding basic authentication.",
        .transaction = "GrantBasicAuth",
        .params = {env_name(),
                   optional("username", "The user name for basic authentication."),
                   optional("password", "The password for basic authentication."),
                   application_name(),
                   application_uuid()},
        .payload = {"env_name", "username", "password", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "GrantBasicAuthResponse",
        .summary = "Grant basic authentication to an environment of an application.",
        .returns_doc = "The response built from the answer.",
    });
}
