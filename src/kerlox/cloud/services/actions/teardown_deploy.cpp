/* kerlox.cloud.services.actions.teardown_deploy: tears a deployment down */
#include "action_frame.h"

using namespace kx::cloud;

// TeardownDeployAction is defined by one define_action call.
KX_MODULE(teardown_deploy, m) {
    // The required deployment_id is the whole payload; Result::sent builds no record, so the
    // documented return is True once the teardown has been sent.
    define_action(m, {
        .class_name = "TeardownDeployAction",
        .class_doc = "Class to handle the destruction of a deployment.\n\n"
                     "This class provides functionality to remove a specified deployment by its ID.",
        .transaction = "DestroyAppDeploy",
        .params = {required("deployment_id", "The ID of the deployment to tear down.")},
        .payload = {"deployment_id"},
        .result = Result::sent,
        .summary = "Tear a deployment down.",
        .returns_doc = "True once the teardown has been sent.",
    });
}
