/* kerlox.cloud.services.actions.launch_deploy: packs the application, deploys it, or redeploys it */
#include <cerrno>
#include "action_frame.h"

using namespace kx;
using namespace kx::cloud;

namespace {

constexpr auto transaction = "CreateAppDeploy"_n;

/// The texts, joined with nothing between them (the pieces are texts).
nb::str joined(std::initializer_list<nb::handle> pieces) {
    nb::list list;
    for (nb::handle piece : pieces)
        append(list, piece);
    PyObject *text = PyUnicode_Join(""_n.ptr(), list.ptr());
    if (!text)
        rethrow_python_error();
    return nb::steal<nb::str>(text);
}

template <Literal Text> nb::object prompt(nb::handle self) {
    return check_result(call{cached_method(self, "_input"_n), Name<Text>{}}, &PyUnicode_Type, "unicode");
}

/// Shows where the deployed application answers; the address is worked out before anything is shown.
nb::object announce(const Namespace &ns, nb::handle self, nb::handle answer) {
    nb::object response = record_from_details(ns["DeployResponse"_n], answer);
    nb::object domain = cached_attribute(response, "domain_url"_n);
    // A braced list: the pieces are read and formatted in the order they are written.
    nb::str address =
        truthy(domain)
            ? format_text(domain)
            : joined({"https://"_n, format_text(cached_attribute(response, "application_uuid"_n)), "."_n,
                      format_text(ns["KERLOX_ENV_SUBDOMAIN"_n]), "."_n,
                      format_text(cached_attribute(ns["settings"_n], "KERLOX_CLOUD_BASE_DOMAIN"_n)), "/"_n});
    call{cached_method(self, "_print"_n),
         "Deploy is in progress now. After a few minutes, you can check the status of your deploy."_n};
    call{cached_method(self, "_print"_n), joined({"Your API domain: "_n, address})};
    return nb::borrow(Py_True);
}

/// The parts of os.path the link check needs, imported at the call: the module binds no further names.
struct PathFunctions {
    explicit PathFunctions(const Namespace &ns)
        : islink(ns.import_name("os.path", "islink")), join(ns.import_name("os.path", "join")),
          realpath(ns.import_name("os.path", "realpath")) {}
    nb::object islink, join, realpath;
};

/// The copy follows links, so a link leading out of the working directory would pack, and send, a file
/// that is not the application's: such a link is refused.
class OutsideLinks {
public:
    explicit OutsideLinks(const Namespace &ns) : ns_(ns), os_path_(ns) {}

    void refuse(nb::handle path) {
        if (!truthy(call{os_path_.islink, path}))
            return;
        nb::object target = call{os_path_.realpath, path};
        nb::handle root = working_directory();
        if (truthy(call{cached_method(call{ns_["Path"_n], target}, "is_relative_to"_n), root}))
            return;
        nb::object error = call{nb::handle(PyExc_PermissionError), nb::int_(EACCES),
                                "Link leads outside the working directory"_n, path, Py_None, target};
        PyErr_SetObject(PyExc_PermissionError, error.ptr());
        throw nb::python_error();
    }

    /// Every link in the tree, following the links that stay inside; each folder is walked once, so a
    /// link back to a folder already seen ends the walk there instead of looping.
    void refuse_in_tree(nb::handle top) {
        refuse(top);
        nb::set walked;
        walked.add(call{os_path_.realpath, top});
        nb::object walk = ns_.import_name("os", "walk");
        for (nb::handle step : each(call{walk, top, kw<"followlinks">(true)})) {
            auto parts = unpack<3>(step);
            nb::handle folder = parts[0], folders = parts[1], files = parts[2];
            for (nb::handle names : {folders, files})
                for (nb::handle name : each(names))
                    refuse(call{os_path_.join, folder, name});
            nb::list unwalked;
            for (nb::handle name : each(folders)) {
                nb::object real = call{os_path_.realpath, call{os_path_.join, folder, name}};
                if (!walked.contains(real)) {
                    walked.add(real);
                    append(unwalked, name);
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
            root_ = call{os_path_.realpath, "."_n};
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
    with_context(call{cached_method(ns["tempfile"_n], "TemporaryDirectory"_n)}, [&](nb::handle directory) {
        nb::object app = call{ns["Path"_n], directory} / nb::handle("app"_n);
        call{cached_method(ns["shutil"_n], "copytree"_n), "src"_n, app / nb::handle("src"_n)};
        call{cached_method(ns["shutil"_n], "copy"_n), "requirements.txt"_n, app / nb::handle("requirements.txt"_n)};
        // Only the staging folder is walked, so the archive being written beside it is not packed.
        nb::object archive = call{cached_method(ns["shutil"_n], "make_archive"_n), app, "zip"_n, directory, "app"_n};
        with_context(call{ns["open"_n], archive, "rb"_n},
                     [&](nb::handle file) { text = base64_text(ns, call{cached_method(file, "read"_n)}); });
    });
    return text;
}

/// Only a reply of "y" in either case goes on; no reply at all declines, as the prompts' default says.
bool accepted(nb::handle reply) {
    return !reply.is_none() && !compare(call{cached_method(reply, "lower"_n)}, "y"_n, Py_NE);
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
        links.refuse_in_tree("src"_n);
        links.refuse("requirements.txt"_n);
    }
    bool ask = !truthy(a[at::no_input]);
    if (ask && !accepted(call{cached_method(self, "want_deploy_input"_n)}))
        return nb::borrow(Py_False);

    nb::object archive = packed_archive(ns);
    nb::object credentials = call{cached_method(self, "_credentials_data"_n)};
    nb::dict payload;
    set_item(payload, "data"_n, base64_text(ns, credentials));
    set_item(payload, "zip_archive"_n, archive);
    set_item(payload, "deploy_type"_n, a[at::deploy_type]);
    set_item(payload, "env_name"_n, a[at::env_name]);
    set_item(payload, "from_env"_n, a[at::from_env]);
    set_item(payload, "lakehouse_type"_n, a[at::lakehouse_type]);
    set_item(payload, "application_uuid"_n, a[at::application_uuid]);
    set_item(payload, "application_name"_n, a[at::application_name]);

    nb::object answer;
    try {
        // Looked up only now, after the payload is built, inside the handler's reach.
        answer = call{cached_method(self, "execute_transaction"_n), transaction, payload};
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        nb::python_error error = caught_error();
        HandlingScope handling(error);
        if (!error.matches(ns["KerloxCloudAlreadyDeployedError"_n]))
            throw error;
        if (ask && !accepted(call{cached_method(self, "want_redeploy_input"_n)}))
            return nb::borrow(Py_False);
        return call{cached_method(self, "_redeploy"_n), payload};
    }
    return announce(ns, self, answer);
}

nb::object redeploy(const Namespace &ns, Args &a) {
    nb::handle self = a[0];
    check_exact(a[1], &PyDict_Type, "deploy_data");
    nb::dict deploy_data = nb::borrow<nb::dict>(a[1]);
    set_item(deploy_data, "redeploy"_n, Py_True);
    nb::object answer = call{cached_method(self, "execute_transaction"_n), transaction, deploy_data};
    return announce(ns, self, answer);
}

template <Literal Text> FunctionSpec prompt_method(const char *name, const char *summary) {
    return {
        .name = name,
        .params = {kx::self()},
        .returns = "str",
        .doc = std::string(summary) + "\n\nReturns:\n    str: The user's reply, as given.",
        .body = [](Args &a) { return prompt<Text>(a[0]); },
        .argument_errors = ArgumentErrors::bounds,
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
        .argument_errors = ArgumentErrors::bounds,
    };

    ClassBuilder(ns, "LaunchDeployAction", {ns["CloudActionBase"_n]})
        .doc("Class to handle the creation of a deploy.")
        .def(prompt_method<"Do you want to deploy your app? (y/N): ">("want_deploy_input",
                                                                     "Ask whether to deploy the application."))
        .def(prompt_method<"Deploy already exists. Do you want to redeploy your app? (y/N): ">(
            "want_redeploy_input", "Ask whether to redeploy the application."))
        .def(std::move(deploy))
        .def(std::move(resend))
        .build();
}
