/* kerlox.cloud.services.actions.fetch_monitoring_info: fetches the monitoring information of an application */
#include "action_frame.h"

using namespace kx::cloud;

// FetchMonitoringInfoResponse is imported from kerlox.cloud.models.base and looked up in the
// module namespace at each call, so rebinding it there changes what is built.
KX_MODULE(fetch_monitoring_info, m) {
    // Only env_name is type-tested. The payload holds data plus three keys, under the frame's
    // limit of fewer than sixteen declared keys, and the answer's own keys become the record's
    // keyword arguments.
    define_action(m, {
        .class_name = "FetchMonitoringInfoAction",
        .class_doc = "Class to handle the retrieval of monitoring information.\n\n"
                     "This class provides functionality to fetch monitoring information for a given environment and "
                     "application.",
        .transaction = "FetchMonitoringInfo",
        .params = {env_name(), application_name(), application_uuid()},
        .payload = {"env_name", "application_uuid", "application_name"},
        .result = Result::record_from_answer,
        .record = "FetchMonitoringInfoResponse",
        .summary = "Fetch the monitoring information of an application in an environment.",
        .returns_doc = "The monitoring information, built from the answer.",
    });
}
