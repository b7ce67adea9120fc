/* kerlox.cloud.services.actions.launch_deploy: packs the application, deploys it, or redeploys it */
#include <cerrno>
#include "action_frame.h"

using namespace kx;
using namespace kx::cloud;

namespace {

const char *const transaction = "CreateAppDeploy";
const char *const deploy_prompt = "Do you want to deploy your app? (y/N): ";
const char *const redeploy_prompt = "Deploy already exists. Do you want to redeploy your app? (y/N): ";
const char *const progress_note =
    "Deploy is in progress now. After a few minutes, you can check the status of your deploy.";

nb::str joined(std::initializer_list<nb::handle> pieces) {
    nb::list list;
    for (nb::handle piece : pieces)
        list.append(piece);
    PyObject *text = PyUnicode_Join(nb::str("").ptr(), list.ptr());
    if (!text)
        rethrow_python_error();
    return nb::steal<nb::str>(text);
}

nb::object prompt(nb::handle self, const char *text) {
    return check_result(self.attr("_input")(text), &PyUnicode_Type, "unicode");
}

/// Shows where the deployed application answers; the address is worked out before anything is shown.
nb::object announce(const Namespace &ns, nb::handle self, nb::handle answer) {
    nb::object response = record_from_details(ns["DeployResponse"], answer);
    nb::object domain = response.attr("domain_url");
    nb::str address = truthy(domain) ? format_text(domain)
                                     : joined({nb::str("https://"), format_text(response.attr("application_uuid")),
                                               nb::str("."), format_text(ns["KERLOX_ENV_SUBDOMAIN"]), nb::str("."),
                                               format_text(ns["settings"].attr("KERLOX_CLOUD_BASE_DOMAIN")),
                                               nb::str("/")});
    self.attr("_print")(progress_note);
    self.attr("_print")(joined({nb::str("Your API domain: "), address}));
    return nb::borrow(Py_True);
}

/// The parts of os.path the link check needs, imported at the call: the module binds no further names.
struct PathFunctions {
    nb::object islink = import_name("os.path", "islink");
    nb::object join = import_name("os.path", "join");
    nb::object realpath = import_name("os.path", "realpath");
};

/// The copy follows links, so a link leading out of the working directory would pack, and send, a file
/// that is not the application's: such a link is refused.
class OutsideLinks {
public:
    explicit OutsideLinks(const Namespace &ns) : ns_(ns) {}

    void refuse(nb::handle path) {
        if (!truthy(os_path_.islink(path)))
            return;
        nb::object target = os_path_.realpath(path);
        nb::handle root = working_directory();
        if (truthy(ns_["Path"](target).attr("is_relative_to")(root)))
            return;
        nb::object error = nb::handle(PyExc_PermissionError)(EACCES, "Link leads outside the working directory",
                                                              path, nb::none(), target);
        PyErr_SetObject(PyExc_PermissionError, error.ptr());
        throw nb::python_error();
    }

    /// Every link in the tree, following the links that stay inside; each folder is walked once, so a
    /// link back to a folder already seen ends the walk there instead of looping.
    void refuse_in_tree(nb::handle top) {
        refuse(top);
        nb::set walked;
        walked.add(os_path_.realpath(top));
        nb::object walk = import_name("os", "walk");
        for (nb::handle step : walk(top, nb::arg("followlinks") = true)) {
            std::vector<nb::object> parts = unpack(step, 3);
            nb::handle folder = parts[0], folders = parts[1], files = parts[2];
            for (nb::handle names : {folders, files})
                for (nb::handle name : names)
                    refuse(os_path_.join(folder, name));
            nb::list unwalked;
            for (nb::handle name : folders) {
                nb::object real = os_path_.realpath(os_path_.join(folder, name));
                if (!walked.contains(real)) {
                    walked.add(real);
                    unwalked.append(name);
                }
            }
            // Pruned in place: the walk descends only into what its own list still holds.
            if (PyList_SetSlice(folders.ptr(), 0, PY_SSIZE_T_MAX, unwalked.ptr()) < 0)
                rethrow_python_error();
        }
    }

private:
    /// Resolved only once a link is met: a tree without links needs no more than the walk.
    nb::handle working_directory() {
        if (!root_.is_valid())
            root_ = os_path_.realpath(".");
        return root_;
    }

    const Namespace &ns_;
    PathFunctions os_path_;
    nb::object root_;
};

/// Copies "src" and "requirements.txt" under "app" in a fresh temporary directory, packs that folder into
/// an archive beside it and returns the archive as Base64 text. Nothing of it outlives the directory, so a
/// file of the working directory is never written and two deploys share no file.
nb::object packed_archive(const Namespace &ns) {
    nb::object text;
    with_context(ns["tempfile"].attr("TemporaryDirectory")(), [&](nb::handle directory) {
        nb::object app = ns["Path"](directory) / nb::str("app");
        ns["shutil"].attr("copytree")("src", app / nb::str("src"));
        ns["shutil"].attr("copy")("requirements.txt", app / nb::str("requirements.txt"));
        // Only the staging folder is walked, so the archive being written beside it is not packed.
        nb::object archive = ns["shutil"].attr("make_archive")(app, "zip", directory, "app");
        with_context(ns["open"](archive, "rb"),
                     [&](nb::handle file) { text = base64_text(ns, file.attr("read")()); });
    });
    return text;
}

/// Only a reply of "y" in either case goes on; no reply at all declines, as the prompts' default says.
bool accepted(nb::handle reply) {
    return !reply.is_none() && !differs(reply.attr("lower")(), nb::str("y"));
}

/// Positions of the bound arguments of `action`.
namespace at {
enum { self, deploy_type, lakehouse_type, env_name, from_env, application_uuid, application_name, no_input };
}

nb::object action(const Namespace &ns, const std::vector<ActionParam> &params, Args &a) {
    nb::handle self = a[at::self];
    check_arguments(params, a);
    {
        OutsideLinks links(ns);
        links.refuse_in_tree(nb::str("src"));
        links.refuse(nb::str("requirements.txt"));
    }
    bool ask = !truthy(a[at::no_input]);
    if (ask && !accepted(self.attr("want_deploy_input")()))
        return nb::borrow(Py_False);

    nb::object archive = packed_archive(ns);
    nb::object credentials = self.attr("_credentials_data")();
    nb::dict payload;
    payload["data"] = base64_text(ns, credentials);
    payload["zip_archive"] = archive;
    payload["deploy_type"] = a[at::deploy_type];
    payload["env_name"] = a[at::env_name];
    payload["from_env"] = a[at::from_env];
    payload["lakehouse_type"] = a[at::lakehouse_type];
    payload["application_uuid"] = a[at::application_uuid];
    payload["application_name"] = a[at::application_name];

    nb::object answer;
    try {
        answer = self.attr("execute_transaction")(transaction, payload);
    } catch (...) {
        nb::python_error error = caught_error();
        HandlingScope handling(error);
        if (!error.matches(ns["KerloxCloudAlreadyDeployedError"]))
            throw error;
        if (ask && !accepted(self.attr("want_redeploy_input")()))
            return nb::borrow(Py_False);
        return self.attr("_redeploy")(payload);
    }
    return announce(ns, self, answer);
}

nb::object redeploy(const Namespace &ns, Args &a) {
    nb::handle self = a[0];
    check_exact(a[1], &PyDict_Type, "deploy_data");
    nb::dict deploy_data = nb::borrow<nb::dict>(a[1]);
    deploy_data["redeploy"] = true;
    nb::object answer = self.attr("execute_transaction")(transaction, deploy_data);
    return announce(ns, self, answer);
}

FunctionSpec prompt_method(const char *name, const char *text, const char *summary) {
    return {
        .name = name,
        .params = {kx::self()},
        .returns = "str",
        .doc = std::string(summary) + "\n\nReturns:\n    str: The user's reply, as given.",
        .body = [text](Args &a) { return prompt(a[0], text); },
    };
}

} // namespace

KX_MODULE(launch_deploy, m) {
    Namespace ns(m);
    ns.import("base64");
    ns.import("shutil");
    ns.import("tempfile");
    ns.import_from("pathlib", {"Path"});
    ns.import_from("typing", {"Any"});
    ns.import_from("kerlox.cloud.constants", {"KERLOX_ENV_SUBDOMAIN"});
    ns.import_from("kerlox.cloud.models.base", {"DeployResponse"});
    ns.import_from("kerlox.cloud.services.actions.base", {"CloudActionBase"});
    ns.import_from("kerlox.configs.main", {"settings"});
    ns.import_from("kerlox.errors", {"KerloxCloudAlreadyDeployedError"});

    std::vector<ActionParam> params{
        required("deploy_type", "The type of deploy to perform."),
        required("lakehouse_type", "The type of lakehouse to deploy."),
        required("env_name", "The environment to deploy to."),
        optional("from_env", "The environment to deploy from."),
        application_uuid(),
        application_name(),
        keyword_only(untested("no_input", "bool", nb::bool_(false), "Whether to deploy without asking.")),
    };
    FunctionSpec deploy = action_method(
        params, "bool", "Pack the application in the working directory and deploy it to an environment.",
        "True once the deploy was sent and answered, False when the user declined.",
        [ns, params](Args &a) { return action(ns, params, a); });
    FunctionSpec resend{
        .name = "_redeploy",
        .params = {kx::self(), arg("deploy_data", "dict[str, Any]")},
        .returns = "bool",
        .doc = "Send the deploy again, marked as a redeploy.\n\nArgs:\n"
               "    deploy_data (dict[str, Any]): The payload of the first sending; it is marked in place.\n\n"
               "Returns:\n    bool: True once the redeploy was sent and answered.",
        .body = [ns](Args &a) { return redeploy(ns, a); },
    };

    ClassBuilder(ns, "LaunchDeployAction", {ns["CloudActionBase"]})
        .doc("Class to handle the creation of a deploy.")
        .def(prompt_method("want_deploy_input", deploy_prompt, "Ask whether to deploy the application."))
        .def(prompt_method("want_redeploy_input", redeploy_prompt, "Ask whether to redeploy the application."))
        .def(std::move(deploy))
        .def(std::move(resend))
        .build();
}
