/* kerlox.cloud.services.actions.show_envs: lists the environments of an application */
#include "action_frame.h"

using namespace kx::cloud;

// ShowEnvsAction is built by this single define_action call.
KX_MODULE(show_envs, m) {
    // Both parameters are keyword-only, and the payload sends the uuid before the name; the whole
    // answer, not only its details, becomes the ShowEnvsResponse record.
    define_action(m, {
        .class_name = "ShowEnvsAction",
        .class_doc = "Class to handle the listing of environments.\n\n"
                     "This class provides functionality to list environments for a given application.",
        .transaction = "EnvList",
        .params = {keyword_only(application_name()), keyword_only(application_uuid())},
        .payload = {"application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "ShowEnvsResponse",
        .summary = "List the environments of an application.",
        .returns_doc = "The response built from the answer.",
    });
}
