/* kerlox.cloud.services.actions.put_allowlist_ip: adds an IP address to the allow-list */
#include "action_frame.h"

using namespace kx::cloud;

// PutAllowlistIPAction comes from one define_action call.
KX_MODULE(put_allowlist_ip, m) {
    // With Result::sent no record is named and the documented return is True once the address is
    // sent; ip_address is optional, and the payload lists the same four values as the parameters.
    define_action(m, {
        .class_name = "PutAllowlistIPAction",
        .class_doc = "Action class for adding an IP address to the allowlist.",
        .transaction = "PutAllowlistIP",
        .params = {env_name(),
                   optional("ip_address", "The IP address to add to the allowlist."),
                   application_name(),
                   application_uuid()},
        .payload = {"env_name", "ip_address", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Add an IP address to the allowlist of an application.",
        .returns_doc = "True once the address has been sent.",
    });
}
