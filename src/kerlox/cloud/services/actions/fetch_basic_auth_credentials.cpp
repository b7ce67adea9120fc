/* kerlox.cloud.services.actions.fetch_basic_auth_credentials: fetches basic-authentication credentials */
#include "action_frame.h"

using namespace kx::cloud;

// Because .record is set, define_action also imports GrantBasicAuthResponse from
// kerlox.cloud.models.base into this module, alongside base64 and CloudActionBase.
KX_MODULE(fetch_basic_auth_credentials, m) {
    // With .returns unset, the method is annotated GrantBasicAuthResponse. The record is called
    // with the whole answer as keywords; an answer that is neither None nor an exact dict goes
    // through dict() first.
    define_action(m, {
        .class_name = "FetchBasicAuthCredentialsAction",
        .class_doc = "Class to handle the retrieval of basic authentication credentials.\n\n"
                     "This class provides functionality to get basic authentication credentials for a given "
                     "environment and application.",
        .transaction = "FetchBasicAuthCredentials",
        .params = {env_name(), application_name(), application_uuid()},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "GrantBasicAuthResponse",
        .summary = "Fetch the basic authentication credentials of an environment of an application.",
        .returns_doc = "The credentials, built from the answer.",
    });
}
