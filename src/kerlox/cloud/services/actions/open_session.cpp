/* kerlox.cloud.services.actions.open_session: opens a client session */
#include "action_frame.h"

using namespace kx::cloud;

KX_MODULE(open_session, m) {
    define_action(m, {
        .class_name = "OpenSessionAction",
        .class_doc = "Class to handle the creation of a client session.",
        .transaction = "CreateClientSession",
        .params = {required("encrypted_data", &PyBytes_Type)},
        .payload = {},
        .result = Result::record_from_details,
        .record = "OpenSessionDetails",
        .credentials = "encrypted_data",
        .doc = "Open a client session.\n"
               "\n"
               "Args:\n"
               "    encrypted_data (bytes): The enciphered data with which the session is opened.\n"
               "\n"
               "Returns:\n"
               "    OpenSessionDetails: The session details, built from the answer's details.",
    });
}
