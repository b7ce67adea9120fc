"""The seventeen cloud actions, one row each, and the calls the tests make of them."""
import __future__
import base64
import importlib
import inspect
from dataclasses import dataclass

PACKAGE = "kerlox.cloud.services.actions"
CREDENTIALS = b"\x00encrypted credentials\xff"

# Result kinds: what `action` makes of the answer.
SENT, ANSWER, DETAILS, MAPPING = "True", "record from the answer", "record from the details", "details mapping"

OPT = ": str | None = None"


@dataclass(frozen=True)
class Row:
    module: str
    cls: str
    transaction: str
    signature: str      # as a def statement would declare `action`
    payload: str        # keys after `data`, in order
    result: str
    record: str | None
    names: str          # module globals after import, in order
    doc: str

    def __str__(self):
        return self.module

    @property
    def loaded(self):
        return importlib.import_module(f"{PACKAGE}.{self.module}")

    @property
    def action_class(self):
        return getattr(self.loaded, self.cls)

    def declared(self):
        """The plain function that the row's signature declares, annotations kept as text."""
        namespace = {}
        exec(compile(f"def action{self.signature}:\n    pass", "<declared>", "exec",
                     flags=__future__.annotations.compiler_flag, dont_inherit=True), namespace)
        return namespace["action"]


def _row(module, cls, transaction, signature, payload, result, record, doc, extra=""):
    names = " ".join(filter(None, ["base64", extra, record, "CloudActionBase", cls]))
    return Row(module, cls, transaction, signature, payload, result, record, names, doc)


ROWS = [
    _row("put_secret", "PutSecretAction", "CreateSecret",
         f"(self, secret_name: str, secret_value: str, env_name: str, application_uuid{OPT}, "
         f"application_name{OPT}) -> bool",
         "secret_name secret_value env_name application_uuid application_name", SENT, None,
         "Action class for adding a secret to an application."),
    _row("drop_secret", "DropSecretAction", "DropSecret",
         f"(self, secret_name: str, env_name: str, application_uuid{OPT}, application_name{OPT}) -> bool",
         "env_name secret_name application_uuid application_name", SENT, None,
         "Class to handle the deletion of a secret.\n\nThis class provides functionality to remove a specified "
         "secret for a given environment and application."),
    _row("make_env", "MakeEnvAction", "EnvCreate",
         f"(self, *, env_name: str, application_name{OPT}, application_uuid{OPT}) -> MakeEnvResponse",
         "env_name application_uuid application_name", ANSWER, "MakeEnvResponse",
         "Class to handle the creation of an environment action."),
    _row("show_envs", "ShowEnvsAction", "EnvList",
         f"(self, *, application_name{OPT}, application_uuid{OPT}) -> ShowEnvsResponse",
         "application_uuid application_name", ANSWER, "ShowEnvsResponse",
         "Class to handle the listing of environments.\n\nThis class provides functionality to list "
         "environments for a given application."),
    _row("refresh_deploy", "RefreshDeployAction", "CheckDeployStatus",
         "(self, deployment_id: str) -> RefreshDeployStatusResponse",
         "deployment_id", DETAILS, "RefreshDeployStatusResponse",
         "Class to handle the update of deployment status.\n\nThis class provides functionality to update the "
         "status of a deployment using the given deployment ID."),
    _row("show_deploys", "ShowDeploysAction", "ShowDeploys",
         "(self, *, list_all: bool = True) -> ShowDeployResponse",
         "list_all", DETAILS, "ShowDeployResponse",
         "Class to handle the listing of deployments.\n\nThis class provides functionality to list deployments "
         "for a given environment."),
    _row("teardown_deploy", "TeardownDeployAction", "DestroyAppDeploy",
         "(self, deployment_id: str) -> bool",
         "deployment_id", SENT, None,
         "Class to handle the destruction of a deployment.\n\nThis class provides functionality to remove a "
         "specified deployment by its ID."),
    _row("fetch_monitoring_info", "FetchMonitoringInfoAction", "FetchMonitoringInfo",
         f"(self, env_name: str, application_name{OPT}, application_uuid{OPT}) -> FetchMonitoringInfoResponse",
         "env_name application_uuid application_name", ANSWER, "FetchMonitoringInfoResponse",
         "Class to handle the retrieval of monitoring information.\n\nThis class provides functionality to "
         "fetch monitoring information for a given environment and application."),
    _row("open_session", "OpenSessionAction", "CreateClientSession",
         "(self, encrypted_data: bytes) -> OpenSessionDetails",
         "", DETAILS, "OpenSessionDetails",
         "Class to handle the creation of a client session."),
    _row("put_dependency", "PutDepenencyAction", "AddApplicationDependency",
         f"(self, dependency_name: str, env_name: str, application_name{OPT}, application_uuid{OPT}) -> bool",
         "env_name dependency_name application_uuid application_name", SENT, None,
         "Action class for adding a dependency to an application."),
    _row("drop_dependency", "DropDepenencyAction", "RemoveApplicationDependency",
         f"(self, dependency_name: str, env_name: str, application_name{OPT}, application_uuid{OPT}) -> bool",
         "env_name dependency_name application_uuid application_name", SENT, None,
         "Class to handle the deletion of an application dependency.\n\nThis class provides functionality to "
         "remove a specified dependency for a given environment and application."),
    _row("show_dependencies", "ShowDependenciesAction", "ListApplicationDependencies",
         f"(self, env_name: str, application_name{OPT}, application_uuid{OPT}) -> ShowDependenciesDetails",
         "env_name application_uuid application_name", DETAILS, "ShowDependenciesDetails",
         "Class to handle the listing of application dependencies.\n\nThis class provides functionality to "
         "list dependencies for a given environment and application."),
    _row("publish_db", "PublishDBAction", "ExposeApplicationDB",
         f"(self, env_name: str, application_name{OPT}, application_uuid{OPT}, ip_address{OPT}) -> dict[str, Any]",
         "env_name application_uuid application_name ip_address", MAPPING, None,
         "Class to handle the exposure of a database.\n\nThis class provides functionality to expose a "
         "database for a given environment and application.", extra="Any"),
    _row("grant_basic_auth", "GrantBasicAuthAction", "GrantBasicAuth",
         f"(self, env_name: str, username{OPT}, password{OPT}, application_name{OPT}, application_uuid{OPT}) "
         "-> GrantBasicAuthResponse",
         "env_name username password application_uuid application_name", ANSWER, "GrantBasicAuthResponse",
         "Action class for adding basic authentication."),
    _row("fetch_basic_auth_credentials", "FetchBasicAuthCredentialsAction", "FetchBasicAuthCredentials",
         f"(self, env_name: str, application_name{OPT}, application_uuid{OPT}) -> GrantBasicAuthResponse",
         "env_name application_uuid application_name", ANSWER, "GrantBasicAuthResponse",
         "Class to handle the retrieval of basic authentication credentials.\n\nThis class provides "
         "functionality to get basic authentication credentials for a given environment and application."),
    _row("put_allowlist_ip", "PutAllowlistIPAction", "PutAllowlistIP",
         f"(self, env_name: str, ip_address{OPT}, application_name{OPT}, application_uuid{OPT}) -> bool",
         "env_name ip_address application_uuid application_name", SENT, None,
         "Action class for adding an IP address to the allowlist."),
    _row("drop_allowlist_ip", "DropAllowlistIPAction", "RemoveAllowlistIP",
         f"(self, env_name: str, ip_address{OPT}, application_name{OPT}, application_uuid{OPT}) -> bool",
         "env_name ip_address application_uuid application_name", SENT, None,
         "Class to handle the deletion of an allowlist IP action."),
]
BY_MODULE = {row.module: row for row in ROWS}


def _value(parameter):
    # Distinct per parameter, so that a value sent under the wrong key shows.
    return {"bytes": b"\x01session\xfe", "bool": False}.get(parameter.annotation, f"<{parameter.name}>")


def call(row, everything):
    """Arguments for `action` after the instance: every parameter (positional ones by position), or the
    required ones only, by keyword."""
    parameters = list(inspect.signature(row.declared()).parameters.values())[1:]
    if not everything:
        return (), {p.name: _value(p) for p in parameters if p.default is p.empty}
    args = tuple(_value(p) for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD)
    return args, {p.name: _value(p) for p in parameters if p.kind is p.KEYWORD_ONLY}


def expected_payload(row, args, kwargs, credentials=CREDENTIALS):
    """`data` first, then each key holding the argument that the declared signature binds to that name."""
    bound = inspect.signature(row.declared()).bind(None, *args, **kwargs)
    bound.apply_defaults()
    arguments = bound.arguments
    data = base64.b64encode(arguments.get("encrypted_data", credentials)).decode("utf-8")
    return {"data": data, **{key: arguments[key] for key in row.payload.split()}}
