/* kerlox.cloud.services.actions.open_session: opens a client session */
#include "action_frame.h"

using namespace kx::cloud;

// One define_action call makes OpenSessionAction.
KX_MODULE(open_session, m) {
    // The only parameter, encrypted_data, must be bytes and is named as the credentials instead of
    // listed in the empty payload; the result is built with record_from_details as
    // OpenSessionDetails.
    define_action(m, {
        .class_name = "OpenSessionAction",
        .class_doc = "Class to handle the creation of a client session.",
        .transaction = "CreateClientSession",
        .params = {required("encrypted_data", &PyBytes_Type, "The enciphered data with which the session is opened.")},
        .payload = {},
        .result = Result::record_from_details,
        .record = "OpenSessionDetails",
        .credentials = "encrypted_data",
        .summary = "Open a client session.",
        .returns_doc = "The session details, built from the answer's details.",
    });
}
