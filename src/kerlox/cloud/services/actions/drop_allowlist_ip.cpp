/* kerlox.cloud.services.actions.drop_allowlist_ip: removes an IP address from the allow-list */
#include "action_frame.h"

using namespace kx::cloud;

// Registers the module; define_action imports base64 and CloudActionBase into it, then builds
// DropAllowlistIPAction on that base.
KX_MODULE(drop_allowlist_ip, m) {
    // Payload keys follow the .payload order, not the parameter order: data, env_name, ip_address,
    // application_uuid, application_name. An omitted ip_address is sent as None, and the call
    // returns True without reading the answer.
    define_action(m, {
        .class_name = "DropAllowlistIPAction",
        .class_doc = "Class to handle the deletion of an allowlist IP action.",
        .transaction = "RemoveAllowlistIP",
        .params = {env_name(),
                   optional("ip_address", "The IP address to remove from the allowlist."),
                   application_name(),
                   application_uuid()},
        .payload = {"env_name", "ip_address", "application_uuid", "application_name"},
        .result = Result::sent,
        .summary = "Remove an IP address from the allowlist of an application.",
        .returns_doc = "True once the removal has been sent.",
    });
}
