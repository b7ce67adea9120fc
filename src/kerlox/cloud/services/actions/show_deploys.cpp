/* kerlox.cloud.services.actions.show_deploys: lists the deployments */
#include "action_frame.h"

using namespace kx::cloud;

// ShowDeploysAction is defined by one define_action call.
KX_MODULE(show_deploys, m) {
    // list_all is keyword-only with a default of Python True made through nanobind::bool_, so
    // leaving it out gives True; it is the payload's only key, and the details come back as
    // ShowDeployResponse.
    define_action(m, {
        .class_name = "ShowDeploysAction",
        .class_doc = "Class to handle the listing of deployments.\n\n"
                     "This class provides functionality to list deployments for a given environment.",
        .transaction = "ShowDeploys",
        .params = {keyword_only(untested("list_all", "bool", nanobind::bool_(true), "Whether to list all deployments."))},
        .payload = {"list_all"},
        .result = Result::record_from_details,
        .record = "ShowDeployResponse",
        .summary = "List the deployments.",
        .returns_doc = "The deployments, built from the answer's details.",
    });
}
