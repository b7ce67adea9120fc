/* kerlox.cloud.services.actions.put_allowlist_ip: adds an IP address to the allow-list */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(put_allowlist_ip, m) {
    define_action(m, {
        .class_name = "PutAllowlistIPAction",
        .class_doc = "Action class for adding an IP address to the allowlist.",
        .transaction = "PutAllowlistIP",
        .params = {required("env_name"),
                   optional("ip_address"),
                   optional("application_name"),
                   optional("application_uuid")},
        .payload = {"env_name", "ip_address", "application_uuid", "application_name"},
        .result = Result::sent,
        .doc = "Add an IP address to the allowlist of an application.\n"
               "\n"
               "Args:\n"
               "    env_name (str): The name of the environment.\n"
               "    ip_address (str | None): The IP address to add to the allowlist. Defaults to None.\n"
               "    application_name (str | None): The name of the application. Defaults to None.\n"
               "    application_uuid (str | None): The UUID of the application. Defaults to None.\n"
               "\n"
               "Returns:\n"
               "    bool: True once the address has been sent.",
    });
}
