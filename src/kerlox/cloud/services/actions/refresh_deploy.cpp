/* kerlox.cloud.services.actions.refresh_deploy: asks for the status of a deployment */
#include "action_frame.h"

using namespace kx::cloud;

// RefreshDeployAction is built by one define_action call.
KX_MODULE(refresh_deploy, m) {
    // The single required deployment_id is the whole payload; the status comes back as a
    // RefreshDeployStatusResponse made with record_from_details, where teardown_deploy only
    // reports that it was sent.
    define_action(m, {
        .class_name = "RefreshDeployAction",
        .class_doc = "Class to handle the update of deployment status.\n\n"
                     "This class provides functionality to update the status of a deployment using the given "
                     "deployment ID.",
        .transaction = "CheckDeployStatus",
        .params = {required("deployment_id", "The ID of the deployment.")},
        .payload = {"deployment_id"},
        .result = Result::record_from_details,
        .record = "RefreshDeployStatusResponse",
        .summary = "Check the status of a deployment.",
        .returns_doc = "The status of the deployment, built from the answer's details.",
    });
}
