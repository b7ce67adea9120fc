/* kerlox.cloud.services.actions.drop_allowlist_ip: removes an IP address from the allow-list */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(drop_allowlist_ip, m) {
    define_action(m, {
        .class_name = "DropAllowlistIPAction",
        .class_doc = "Class to handle the deletion of an allowlist IP action.",
        .transaction = "RemoveAllowlistIP",
        .params = {required("env_name"),
                   optional("ip_address"),
                   optional("application_name"),
                   optional("application_uuid")},
        .payload = {"env_name", "ip_address", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Remove an IP address from the allowlist of an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the environment.\n"
               "    ip_address (str | None): The IP address to remove from the allowlist. Defaults to None.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the removal has been sent.",
    });
}
