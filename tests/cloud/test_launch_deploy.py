"""The deploy action: packing the working directory, links out of it, the prompts, the redeploy road and the
announced address."""
import base64
import builtins
import inspect
import io
import os
import shutil
import zipfile
from types import SimpleNamespace
from pathlib import Path

import pytest

from cloud_action_table import CREDENTIALS
from kerlox.cloud.services.actions import launch_deploy
from kerlox.cloud.services.actions.base import CloudActionBase, LocalCloudService
from kerlox.cloud.services.actions.launch_deploy import LaunchDeployAction
from kerlox.configs.main import settings
from kerlox.errors import KerloxCloudAlreadyDeployedError, KerloxCloudTransactionError

ASK_DEPLOY = "Do you want to deploy your app? (y/N): "
ASK_REDEPLOY = "Deploy already exists. Do you want to redeploy your app? (y/N): "
PROGRESS = "Deploy is in progress now. After a few minutes, you can check the status of your deploy."
DEPLOYED = {"details": {"domain_url": "https://api.example.test/", "application_uuid": "u-1"}}
SOURCES = {"main.py": b"print('hi')\n", "pkg/__init__.py": b"", "pkg/util.py": b"X = 1\n"}
REQUIREMENTS = b"pydantic==2.14.3\n"
KEYS = ["data", "zip_archive", "deploy_type", "env_name", "from_env", "lakehouse_type", "application_uuid",
        "application_name"]


class Text(str):
    pass


class Deploy(LaunchDeployAction):
    """The user's replies and the cloud's answers come from the test; every call into the base is logged,
    each sending with a copy of its payload and whether "app.zip" existed at that moment."""

    def __init__(self, replies=(), answers=(DEPLOYED,)):
        super().__init__()
        self.replies, self.answers, self.log, self.payloads = list(replies), list(answers), [], []

    def _input(self, prompt):
        self.log.append(("input", prompt))
        return self.replies.pop(0)

    def _print(self, text):
        self.log.append(("print", text))

    def _credentials_data(self):
        self.log.append(("credentials",))
        return CREDENTIALS

    def execute_transaction(self, name, payload):
        self.log.append(("send", name, Path("app.zip").exists()))
        self.payloads.append((payload, dict(payload)))
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def steps(self):
        return [entry[0] for entry in self.log]

    @property
    def printed(self):
        return [entry[1] for entry in self.log if entry[0] == "print"]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory holding an application, and an empty private place for temporary files."""
    work = tmp_path / "work"
    for name, content in SOURCES.items():
        (work / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (work / "src" / name).write_bytes(content)
    (work / "requirements.txt").write_bytes(REQUIREMENTS)
    monkeypatch.chdir(work)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temporary))
    return work


def listing(directory):
    return sorted(str(path.relative_to(directory)) for path in Path(directory).rglob("*"))


def archive_files(payload):
    archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(payload["zip_archive"], validate=True)))
    assert all(name.startswith("app/") for name in archive.namelist())
    return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}


@pytest.mark.parametrize("replies, kwargs", [
    (["Y"], {}),
    (["y"], {}),
    ([], {"no_input": True}),
], ids=["Y", "y", "no input"])
def test_deploy_packs_the_application_and_announces_it(workdir, tmp_path, replies, kwargs):
    before = listing(workdir)
    deploy = Deploy(replies)

    assert deploy.action("image", "delta", "dev", **kwargs) is True

    prompts = [("input", ASK_DEPLOY)] if replies else []
    assert deploy.log == prompts + [
        ("credentials",), ("send", "CreateAppDeploy", False),
        ("print", PROGRESS), ("print", "Your API domain: https://api.example.test/")]
    [(_, payload)] = deploy.payloads
    assert list(payload) == KEYS
    assert payload["data"] == base64.b64encode(CREDENTIALS).decode()
    assert [payload[key] for key in KEYS[2:]] == ["image", "dev", None, "delta", None, None]
    assert archive_files(payload) == {"app/requirements.txt": REQUIREMENTS,
                                      **{f"app/src/{name}": content for name, content in SOURCES.items()}}
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []


def test_optional_values_go_out_unchanged(workdir):
    deploy = Deploy(["y"])
    uuid, name = ["u"], object()
    deploy.action(deploy_type="t", lakehouse_type="l", env_name="e", from_env=7, application_uuid=uuid,
                  application_name=name)
    [(sent, _)] = deploy.payloads
    assert type(sent) is dict and sent["from_env"] == 7
    assert sent["application_uuid"] is uuid and sent["application_name"] is name


@pytest.mark.parametrize("reply", ["n", "yes", "", " y", None])
def test_declining_at_the_first_prompt_does_nothing(workdir, tmp_path, reply):
    before = listing(workdir)
    deploy = Deploy([reply])
    assert deploy.action("t", "l", "e") is False
    assert deploy.log == [("input", ASK_DEPLOY)]
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []


@pytest.mark.parametrize("replies, kwargs, sendings, result", [
    (["y", "y"], {}, 2, True),
    (["Y", "Y"], {}, 2, True),
    (["y", "Y"], {}, 2, True),
    (["y", "n"], {}, 1, False),
    (["y", "yes"], {}, 1, False),
    (["y", None], {}, 1, False),
    ([], {"no_input": True}, 2, True),
], ids=["y", "Y", "y then Y", "n", "yes", "None", "no input"])
def test_existing_deployment_offers_a_redeploy_of_the_same_payload(workdir, replies, kwargs, sendings, result):
    class Exists(KerloxCloudAlreadyDeployedError):
        pass

    deploy = Deploy(replies, answers=[Exists("exists"), DEPLOYED])
    assert deploy.action("t", "l", "e", **kwargs) is result

    assert [entry for entry in deploy.log if entry[0] == "input"] == [
        ("input", prompt) for prompt in [ASK_DEPLOY, ASK_REDEPLOY][:len(replies)]]
    assert deploy.steps.count("send") == sendings and deploy.steps.count("credentials") == 1
    assert len(deploy.printed) == (2 if result else 0)
    if sendings == 2:
        (first, first_copy), (second, second_copy) = deploy.payloads
        assert second is first
        assert list(second_copy.items()) == list(first_copy.items()) + [("redeploy", True)]


@pytest.mark.parametrize("second", [KerloxCloudAlreadyDeployedError("again"), KerloxCloudTransactionError("down")],
                         ids=["already deployed again", "other error"])
def test_a_failed_resend_carries_the_first_error(workdir, second):
    first = KerloxCloudAlreadyDeployedError("exists")
    deploy = Deploy(["y", "y"], answers=[first, second])
    with pytest.raises(type(second)) as caught:
        deploy.action("t", "l", "e")
    assert caught.value is second and caught.value.__context__ is first
    assert deploy.steps.count("send") == 2 and deploy.printed == []


def test_other_errors_of_the_sending_reach_the_caller(workdir):
    error = KerloxCloudTransactionError("down")
    deploy = Deploy(["y"], answers=[error])
    with pytest.raises(KerloxCloudTransactionError) as caught:
        deploy.action("t", "l", "e")
    assert caught.value is error and caught.value.__context__ is None
    assert deploy.steps == ["input", "credentials", "send"] and not Path("app.zip").exists()


@pytest.mark.parametrize("details, address", [
    ({"domain_url": "https://api.example.test/"}, "https://api.example.test/"),
    ({"domain_url": "", "application_uuid": "u-1"}, "https://u-1.edge.example.test/"),
    ({"domain_url": None, "application_uuid": 42}, "https://42.edge.example.test/"),
    ({"application_uuid": "u-2"}, "https://u-2.edge.example.test/"),
])
def test_announced_address(workdir, monkeypatch, details, address):
    # The sub-domain label and the base domain are read when the address is made.
    monkeypatch.setattr(launch_deploy, "KERLOX_ENV_SUBDOMAIN", "edge")
    deploy = Deploy(["y"], answers=[{"details": details}])
    with settings.override(KERLOX_CLOUD_BASE_DOMAIN="example.test"):
        deploy.action("t", "l", "e")
    assert deploy.printed == [PROGRESS, f"Your API domain: {address}"]


@pytest.mark.parametrize("answer, error, message", [
    ({}, KeyError, "'details'"),
    ({"details": None}, TypeError, "argument after ** must be a mapping, not NoneType"),
])
def test_answer_without_details_fails_after_sending(workdir, answer, error, message):
    deploy = Deploy(["y"], answers=[answer])
    with pytest.raises(error) as caught:
        deploy.action("t", "l", "e")
    assert str(caught.value) == message
    assert deploy.steps == ["input", "credentials", "send"]


def no_requirements(work, monkeypatch):
    (work / "requirements.txt").unlink()


def no_src(work, monkeypatch):
    shutil.rmtree(work / "src")


def src_is_a_file(work, monkeypatch):
    shutil.rmtree(work / "src")
    (work / "src").write_text("not a directory")


def archive_fails(work, monkeypatch):
    def written_then_failing(base_name, *args, **kwargs):
        shutil.make_archive(base_name, *args, **kwargs)
        raise OSError("disk full")

    monkeypatch.setattr(launch_deploy, "shutil", SimpleNamespace(
        copytree=shutil.copytree, copy=shutil.copy, make_archive=written_then_failing))


def reading_fails(work, monkeypatch):
    def failing_open(*args, **kwargs):
        raise OSError("disk gone")

    monkeypatch.setattr(launch_deploy, "open", failing_open, raising=False)


@pytest.mark.parametrize("damage, error", [
    (no_requirements, FileNotFoundError),
    (no_src, FileNotFoundError),
    (src_is_a_file, NotADirectoryError),
    (archive_fails, OSError),
    (reading_fails, OSError),
], ids=lambda value: getattr(value, "__name__", None))
def test_packing_failures_send_nothing_and_leave_nothing_behind(workdir, tmp_path, monkeypatch, damage, error):
    damage(workdir, monkeypatch)
    before = listing(workdir)
    deploy = Deploy(["y"])
    with pytest.raises(error):
        deploy.action("t", "l", "e")
    assert deploy.steps == ["input"]
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []


@pytest.mark.parametrize("step", ["_credentials_data", "execute_transaction", "_print"])
def test_failures_after_packing_leave_nothing_behind(workdir, tmp_path, step):
    before = listing(workdir)
    deploy = Deploy(["y"])

    def failing(*args):
        raise RuntimeError(step)

    setattr(deploy, step, failing)
    with pytest.raises(RuntimeError, match=step):
        deploy.action("t", "l", "e")
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []


@pytest.mark.parametrize("make", [
    lambda: Path("app.zip").write_bytes(b"the user's own file"),
    lambda: Path("app.zip").symlink_to("elsewhere.zip"),
], ids=["file", "dangling link"])
def test_a_users_own_archive_is_left_alone(workdir, tmp_path, make):
    make()
    before = listing(workdir)
    deploy = Deploy(["y"])
    assert deploy.action("t", "l", "e") is True
    [(payload, _)] = deploy.payloads
    assert sorted(archive_files(payload)) == ["app/requirements.txt", *(f"app/src/{name}" for name in SOURCES)]
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []
    if not Path("app.zip").is_symlink():
        assert Path("app.zip").read_bytes() == b"the user's own file"


def test_two_deploys_share_no_file(workdir, tmp_path, monkeypatch):
    temporary = tmp_path / "tmp"
    opened, deploys = [], [Deploy(["y"]), Deploy(["y"])]

    def open_and_deploy_again(path, mode):
        opened.append(Path(path))
        if len(opened) == 1:
            # The second deploy comes and goes while the first one's archive waits to be read.
            assert deploys[1].action("t", "l", "e") is True
            assert [entry.name for entry in temporary.iterdir()] == [opened[0].parent.name]
        return builtins.open(path, mode)

    monkeypatch.setattr(launch_deploy, "open", open_and_deploy_again, raising=False)
    assert deploys[0].action("t", "l", "e") is True

    assert opened[0].parent != opened[1].parent and temporary in opened[0].parents
    first, second = (archive_files(deploy.payloads[0][0]) for deploy in deploys)
    assert first == second and "app/requirements.txt" in first
    assert listing(temporary) == []


def outside_file(work, outside):
    (work / "src" / "key").symlink_to(os.path.relpath(outside / "id_key", work / "src"))
    return "src/key", outside / "id_key"


def outside_folder(work, outside):
    (work / "src" / "pkg" / "creds").symlink_to(outside / "creds")
    return "src/pkg/creds", outside / "creds"


def outside_dangling(work, outside):
    (work / "src" / "gone").symlink_to(outside / "gone")
    return "src/gone", outside / "gone"


def src_outside(work, outside):
    shutil.rmtree(work / "src")
    (work / "src").symlink_to(outside / "app")
    return "src", outside / "app"


def requirements_outside(work, outside):
    (work / "requirements.txt").unlink()
    (work / "requirements.txt").symlink_to(outside / "id_key")
    return "requirements.txt", outside / "id_key"


def inside_folder_then_outside(work, outside):
    (work / "shared").mkdir()
    (work / "shared" / "key").symlink_to(outside / "id_key")
    (work / "src" / "shared").symlink_to("../shared")
    return "src/shared/key", outside / "id_key"


@pytest.mark.parametrize("make", [outside_file, outside_folder, outside_dangling, src_outside, requirements_outside,
                                  inside_folder_then_outside], ids=lambda make: make.__name__)
@pytest.mark.parametrize("kwargs", [{}, {"no_input": True}], ids=["asking", "no input"])
def test_links_out_of_the_working_directory_are_refused_first(workdir, tmp_path, make, kwargs):
    outside = tmp_path / "outside"
    (outside / "creds").mkdir(parents=True)
    (outside / "creds" / "token").write_text("private")
    (outside / "id_key").write_text("private")
    shutil.copytree(workdir / "src", outside / "app")
    link, target = make(workdir, outside)
    before = listing(workdir)
    deploy = Deploy(["y"])

    with pytest.raises(PermissionError) as caught:
        deploy.action("t", "l", "e", **kwargs)

    assert (caught.value.filename, caught.value.filename2) == (link, os.path.realpath(target))
    assert str(caught.value) == (
        f"[Errno 13] Link leads outside the working directory: '{link}' -> '{os.path.realpath(target)}'")
    assert deploy.log == []
    assert listing(workdir) == before and listing(tmp_path / "tmp") == []


def test_links_that_stay_inside_are_packed_as_their_targets(workdir):
    (workdir / "README.md").write_bytes(b"read me\n")
    (workdir / "lib").mkdir()
    (workdir / "lib" / "helper.py").write_bytes(b"Y = 2\n")
    (workdir / "src" / "readme").symlink_to("../README.md")
    (workdir / "src" / "lib").symlink_to(workdir / "lib")
    (workdir / "reqs").write_bytes(REQUIREMENTS)
    (workdir / "requirements.txt").unlink()
    (workdir / "requirements.txt").symlink_to("reqs")
    deploy = Deploy(["y"])

    assert deploy.action("t", "l", "e") is True

    [(payload, _)] = deploy.payloads
    assert archive_files(payload) == {
        "app/requirements.txt": REQUIREMENTS, "app/src/readme": b"read me\n", "app/src/lib/helper.py": b"Y = 2\n",
        **{f"app/src/{name}": content for name, content in SOURCES.items()}}


def test_links_looping_inside_are_walked_once(workdir):
    # Walked again at each loop, this tree would take some 2**40 steps to check.
    (workdir / "src" / "back").symlink_to(".")
    (workdir / "src" / "pkg" / "up").symlink_to("..")
    deploy = Deploy(["n"])
    assert deploy.action("t", "l", "e") is False
    assert deploy.log == [("input", ASK_DEPLOY)]


@pytest.mark.parametrize("args, kwargs, refused", [
    ((None, "l", "e"), {}, ("deploy_type", "NoneType")),
    (("t", Text("l"), "e"), {}, ("lakehouse_type", "Text")),
    (("t", "l", 3), {}, ("env_name", "int")),
    ((1, 2, 3), {}, ("deploy_type", "int")),
], ids=["deploy_type None", "lakehouse_type subclass", "env_name number", "first wrong one"])
def test_required_texts_are_exact_and_tested_before_the_prompt(args, kwargs, refused):
    deploy = Deploy(["y"])
    with pytest.raises(TypeError) as caught:
        deploy.action(*args, **kwargs)
    assert str(caught.value) == "Argument '%s' has incorrect type (expected str, got %s)" % refused
    assert deploy.log == []


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("action", ("t", "l"), {}, "action() takes at least 4 positional arguments (3 given)"),
    ("action", ("t", "l", "e", "f", "u", "n", True), {}, "action() takes at most 7 positional arguments (8 given)"),
    ("action", ("t", "l", "e"), {"force": True}, "action() got an unexpected keyword argument 'force'"),
    ("action", ("t", "l", "e"), {"env_name": "e"}, "action() got multiple values for keyword argument 'env_name'"),
    ("want_deploy_input", ("y",), {}, "want_deploy_input() takes exactly 1 positional argument (2 given)"),
    ("want_redeploy_input", (), {"prompt": "?"}, "want_redeploy_input() got an unexpected keyword argument 'prompt'"),
    ("_redeploy", (), {}, "_redeploy() takes exactly 2 positional arguments (1 given)"),
])
def test_binding_errors(method, args, kwargs, message):
    deploy = Deploy(["y"])
    with pytest.raises(TypeError) as caught:
        getattr(deploy, method)(*args, **kwargs)
    assert str(caught.value) == message and deploy.log == []


@pytest.mark.parametrize("method, prompt", [("want_deploy_input", ASK_DEPLOY),
                                             ("want_redeploy_input", ASK_REDEPLOY)])
@pytest.mark.parametrize("reply, refused", [
    (" Yes ", None), (None, None), (Text("y"), "Text"), (b"y", "bytes"), (1, "int"),
])
def test_prompt_methods_return_the_reply_as_given_or_refuse_it(method, prompt, reply, refused):
    deploy = Deploy([reply])
    if refused:
        with pytest.raises(TypeError) as caught:
            getattr(deploy, method)()
        assert str(caught.value) == f"Expected unicode, got {refused}"
    else:
        assert getattr(deploy, method)() is reply
    assert deploy.log == [("input", prompt)]


def test_a_refused_reply_stops_the_deploy(workdir):
    deploy = Deploy([Text("y")])
    with pytest.raises(TypeError, match="^Expected unicode, got Text$"):
        deploy.action("t", "l", "e")
    assert deploy.steps == ["input"]


def test_the_transaction_is_looked_up_only_once_the_payload_is_built(workdir, recorder, monkeypatch):
    # Unlike the frame's actions, which look it up before the credentials are encoded.
    def b64encode(data):
        recorder.events.append(("encode",))
        return b"ZW5jb2RlZA=="

    monkeypatch.setattr(launch_deploy, "base64", SimpleNamespace(b64encode=b64encode))
    recorder.answer = DEPLOYED
    assert recorder.action(LaunchDeployAction)("t", "l", "e", no_input=True) is True
    assert recorder.steps[:7] == ["encode", "look up _credentials_data", "credentials", "encode",
                                  "look up execute_transaction", "send", "look up _print"]


def test_redeploy_marks_the_given_mapping_and_sends_it():
    deploy = Deploy()
    payload = {"data": "ZGF0YQ==", "redeploy": False, "zip_archive": "UEs="}
    assert deploy._redeploy(payload) is True
    assert list(payload.items()) == [("data", "ZGF0YQ=="), ("redeploy", True), ("zip_archive", "UEs=")]
    assert deploy.payloads[0][0] is payload and deploy.steps == ["send", "print", "print"]


@pytest.mark.parametrize("value, name", [(type("Payload", (dict,), {})(), "Payload"), (None, "NoneType")])
def test_redeploy_takes_exactly_a_dict(value, name):
    deploy = Deploy()
    with pytest.raises(TypeError) as caught:
        deploy._redeploy(value)
    assert str(caught.value) == f"Argument 'deploy_data' has incorrect type (expected dict, got {name})"
    assert deploy.log == []


def test_replacements_in_a_subclass_are_the_ones_called(workdir):
    class Answered(Deploy):
        def want_deploy_input(self):
            return "Y"

        def _redeploy(self, deploy_data):
            self.log.append(("own redeploy", sorted(deploy_data)))
            return "own"

    deploy = Answered(["n"], answers=[KerloxCloudAlreadyDeployedError("exists")])
    assert deploy.action("t", "l", "e") is False
    assert [entry for entry in deploy.log if entry[0] == "input"] == [("input", ASK_REDEPLOY)]
    deploy = Answered(answers=[KerloxCloudAlreadyDeployedError("exists")])
    assert deploy.action("t", "l", "e", no_input=True) == "own"
    assert deploy.log[-1] == ("own redeploy", sorted(KEYS))


def test_through_the_stand_in_base(workdir):
    service = LocalCloudService()
    service.set_answer("CreateAppDeploy", [KerloxCloudAlreadyDeployedError("exists"),
                                           lambda payload: {"details": {"application_uuid": "u-9"},
                                                            "archive_at_sending": Path("app.zip").exists()}])
    replies, shown = iter(["y", "y"]), []
    action = LaunchDeployAction(CREDENTIALS, service=service, input_func=lambda prompt: next(replies),
                                print_func=shown.append)

    assert action.action("t", "l", "dev") is True
    assert service.names() == ["CreateAppDeploy", "CreateAppDeploy"]
    assert service.transactions[1].payload == {**service.transactions[0].payload, "redeploy": True}
    assert service.transactions[1].answer["archive_at_sending"] is False
    assert shown == [PROGRESS, f"Your API domain: https://u-9.env.{settings.KERLOX_CLOUD_BASE_DOMAIN}/"]


def test_module_and_class_shape():
    assert launch_deploy.__doc__ is None
    assert [name for name in vars(launch_deploy) if not name.startswith("__")] == [
        "base64", "shutil", "tempfile", "Path", "Any", "KERLOX_ENV_SUBDOMAIN", "DeployResponse",
        "CloudActionBase", "settings", "KerloxCloudAlreadyDeployedError", "LaunchDeployAction"]
    cls = LaunchDeployAction
    assert cls.__bases__ == (CloudActionBase,) and type(cls) is type(CloudActionBase)
    assert cls.__module__ == "kerlox.cloud.services.actions.launch_deploy" and cls.__doc__
    assert [name for name in vars(cls) if not name.startswith("__")] == [
        "want_deploy_input", "want_redeploy_input", "action", "_redeploy"]
    assert str(inspect.signature(cls.action)) == (
        "(self, deploy_type: 'str', lakehouse_type: 'str', env_name: 'str', from_env: 'str | None' = None, "
        "application_uuid: 'str | None' = None, application_name: 'str | None' = None, *, "
        "no_input: 'bool' = False) -> 'bool'")
    assert str(inspect.signature(cls._redeploy)) == "(self, deploy_data: 'dict[str, Any]') -> 'bool'"
    assert str(inspect.signature(cls.want_deploy_input)) == "(self) -> 'str'"
    assert cls.action.__qualname__ == "LaunchDeployAction.action"
    assert cls.action.__kwdefaults__ == {"no_input": False} and cls.action.__defaults__ == (None, None, None)
