/* kerlox.cloud.services.actions.make_env: creates an environment of an application */
#include "action_frame.h"

using namespace kx::cloud;

// MakeEnvAction is defined entirely by this one define_action call.
KX_MODULE(make_env, m) {
    // All three parameters are wrapped in keyword_only, so they are passed by keyword; only
    // env_name is required of its own, and the payload sends env_name first, then the
    // application's uuid and name.
    define_action(m, {
        .class_name = "MakeEnvAction",
        .class_doc = "Class to handle the creation of an environment action.",
        .transaction = "EnvCreate",
        .params = {keyword_only(required("env_name", "The name of the environment to create.")),
                   keyword_only(application_name()),
                   keyword_only(application_uuid())},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "MakeEnvResponse",
        .summary = "Create an environment for an application.",
        .returns_doc = "The response built from the answer.",
    });
}
