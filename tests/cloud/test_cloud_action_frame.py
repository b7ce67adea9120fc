"""The frame every cloud action runs: binding, type tests, the steps through the object, and results."""
import base64
import collections
import gc
import inspect
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

import pytest

from cloud_action_table import ANSWER, BY_MODULE, CREDENTIALS, DETAILS, MAPPING, ROWS, SENT, call
from kerlox.errors import KerloxCloudCredentialsError, KerloxCloudTransactionError


class Text(str):
    pass


class Bytes(bytes):
    pass


class Details(dict):
    pass


class Shouting(dict):
    """A dict subclass whose own item access shows whether the dict constructor went through it."""

    def __iter__(self):
        return super().__iter__()

    def __getitem__(self, key):
        return super().__getitem__(key).upper()


def required_only(row):
    return call(row, everything=False)[1]


def action_of(recorder, module):
    return recorder.action(BY_MODULE[module].action_class)


A = "action() "


@pytest.mark.parametrize("module, args, kwargs, message", [
    ("put_secret", ("s", "v", "e", "u", "n", "x"), {}, A + "takes at most 6 positional arguments (7 given)"),
    ("put_secret", ("s",), {"env_name": "e"}, A + "takes at least 4 positional arguments (2 given)"),
    ("drop_secret", (), {"env_name": "e"}, A + "takes at least 3 positional arguments (1 given)"),
    ("make_env", ("dev",), {}, A + "takes exactly 1 positional argument (2 given)"),
    ("make_env", (), {"application_name": "a"}, A + "needs keyword-only argument env_name"),
    ("show_envs", ("a",), {}, A + "takes exactly 1 positional argument (2 given)"),
    ("show_deploys", (False,), {}, A + "takes exactly 1 positional argument (2 given)"),
    ("refresh_deploy", (), {}, A + "takes exactly 2 positional arguments (1 given)"),
    ("open_session", (b"a", b"b"), {}, A + "takes exactly 2 positional arguments (3 given)"),
    ("grant_basic_auth", ("e", "u", "p", "n", "i", "x"), {}, A + "takes at most 6 positional arguments (7 given)"),
    ("fetch_basic_auth_credentials", ("e", "n", "i", "x"), {}, A + "takes at most 4 positional arguments (5 given)"),
    ("put_allowlist_ip", (), {"env_name": "e", "port": 1}, A + "got an unexpected keyword argument 'port'"),
    ("drop_dependency", ("d", "e"), {"dependency_name": "d"},
     A + "got multiple values for keyword argument 'dependency_name'"),
    # Refused by the interpreter's call machinery before any function runs, as for a Python function.
    ("publish_db", ("e",), {1: 2}, "keywords must be strings"),
])
def test_binding_errors_come_before_any_step(recorder, module, args, kwargs, message):
    instance = action_of(recorder, module).__self__
    with pytest.raises(TypeError) as caught:
        type(instance).action(instance, *args, **kwargs)
    assert str(caught.value) == message
    assert recorder.events == []


@pytest.mark.parametrize("module, args, kwargs, refused", [
    ("put_secret", ("s", None, "e"), {}, ("secret_value", "str", "NoneType")),
    ("put_secret", (1, "v", 2), {}, ("secret_name", "str", "int")),
    ("put_secret", ("s", "v", Text("e")), {}, ("env_name", "str", "Text")),
    ("drop_secret", ("s", None), {}, ("env_name", "str", "NoneType")),
    ("drop_secret", (Text("s"), None), {}, ("secret_name", "str", "Text")),
    ("make_env", (), {"env_name": Text("e")}, ("env_name", "str", "Text")),
    ("refresh_deploy", (None,), {}, ("deployment_id", "str", "NoneType")),
    ("teardown_deploy", (Text("d"),), {}, ("deployment_id", "str", "Text")),
    ("fetch_monitoring_info", (b"e",), {}, ("env_name", "str", "bytes")),
    ("put_dependency", (1, None), {}, ("dependency_name", "str", "int")),
    ("drop_dependency", ("d", Text("e")), {}, ("env_name", "str", "Text")),
    ("show_dependencies", (None, "n"), {}, ("env_name", "str", "NoneType")),
    ("publish_db", (["e"],), {}, ("env_name", "str", "list")),
    ("grant_basic_auth", (b"e", "u", "p"), {}, ("env_name", "str", "bytes")),
    ("fetch_basic_auth_credentials", (Text("e"),), {}, ("env_name", "str", "Text")),
    ("put_allowlist_ip", (None, "1.2.3.4"), {}, ("env_name", "str", "NoneType")),
    ("drop_allowlist_ip", (), {"env_name": Text("e")}, ("env_name", "str", "Text")),
    ("open_session", (bytearray(b"k"),), {}, ("encrypted_data", "bytes", "bytearray")),
    ("open_session", (memoryview(b"k"),), {}, ("encrypted_data", "bytes", "memoryview")),
    ("open_session", (Bytes(b"k"),), {}, ("encrypted_data", "bytes", "Bytes")),
    ("open_session", ("k",), {}, ("encrypted_data", "bytes", "str")),
    ("open_session", (None,), {}, ("encrypted_data", "bytes", "NoneType")),
])
def test_exact_type_tests_run_in_order_before_credentials(recorder, module, args, kwargs, refused):
    with pytest.raises(TypeError) as caught:
        action_of(recorder, module)(*args, **kwargs)
    assert str(caught.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % refused
    assert recorder.events == []


@pytest.mark.parametrize("module, args, steps", [
    ("put_secret", ("s", "v", "e"), ["look up _credentials_data", "credentials",
                                     "look up execute_transaction", "encode", "send"]),
    ("open_session", (b"key",), ["look up execute_transaction", "encode", "send"]),
])
def test_steps_go_through_the_object_and_the_module_names(recorder, monkeypatch, module, args, steps):
    row = BY_MODULE[module]
    encoded = []

    def b64encode(data):
        recorder.events.append(("encode",))
        encoded.append(data)
        return b"ZW5jb2RlZA=="

    monkeypatch.setattr(row.loaded, "base64", types.SimpleNamespace(b64encode=b64encode))
    recorder.answer = {"details": {}}

    action_of(recorder, module)(*args)

    assert recorder.steps == steps
    assert encoded == [args[0] if module == "open_session" else CREDENTIALS]
    calls = {event[0]: event[1:] for event in recorder.events if event[0] in ("credentials", "send")}
    assert calls.get("credentials", ((), {})) == ((), {})
    (name, payload), keywords = calls["send"]
    assert name == row.transaction and keywords == {} and payload["data"] == "ZW5jb2RlZA=="


def test_replacements_on_the_instance_win(recorder):
    action = action_of(recorder, "teardown_deploy")
    sent = []
    action.__self__._credentials_data = lambda: b"own"
    action.__self__.execute_transaction = lambda *args: sent.append(args)
    assert action("d-1") is True
    assert sent == [("DestroyAppDeploy", {"data": base64.b64encode(b"own").decode(), "deployment_id": "d-1"})]


def test_payload_is_a_new_dict_of_the_arguments_themselves(recorder):
    action = action_of(recorder, "publish_db")
    name, uuid, address = ["app"], object(), 10
    recorder.answer = {"details": {}}
    action("dev", name, uuid, address)
    action("dev")
    (_, first), (_, second) = recorder.sent
    assert type(first) is dict and first is not second
    assert first["application_name"] is name and first["application_uuid"] is uuid
    assert first["ip_address"] is address
    assert list(second.values())[1:] == ["dev", None, None, None]
    # Made as one, each with its own entries, and seen by the collector (a list in it may close a cycle).
    assert first == {**second, "application_name": name, "application_uuid": uuid, "ip_address": address}
    assert gc.is_tracked(first) and gc.is_tracked(second)


@pytest.mark.parametrize("row", [row for row in ROWS if row.result == SENT], ids=str)
@pytest.mark.parametrize("answer", [None, {}, "anything"], ids=repr)
def test_true_whatever_the_answer(recorder, row, answer):
    recorder.answer = answer
    assert recorder.action(row.action_class)(**required_only(row)) is True


RECORD_ROWS = [row for row in ROWS if row.result in (ANSWER, DETAILS)]


@pytest.mark.parametrize("row", RECORD_ROWS, ids=str)
@pytest.mark.parametrize("value, keywords", [
    ({"status": "ok"}, {"status": "ok"}),
    (types.MappingProxyType({"status": "ok"}), {"status": "ok"}),
    (Shouting(status="ok"), {"status": "OK"}),
    ([("status", "ok"), ("id", 1)], {"status": "ok", "id": 1}),
], ids=["dict", "mapping proxy", "dict subclass", "pairs"])
def test_record_is_called_with_the_keywords_of_the_mapping(recorder, monkeypatch, row, value, keywords):
    made = []
    monkeypatch.setattr(row.loaded, row.record, lambda *args, **kwargs: made.append((args, kwargs)) or "made")
    recorder.answer = value if row.result == ANSWER else {"details": value, "other": 1}
    assert recorder.action(row.action_class)(**required_only(row)) == "made"
    assert made == [((), keywords)]


@pytest.mark.parametrize("row", RECORD_ROWS, ids=str)
def test_record_from_none_is_refused_after_sending(recorder, row):
    recorder.answer = None if row.result == ANSWER else {"details": None}
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        recorder.action(row.action_class)(**required_only(row))
    assert len(recorder.sent) == 1


@pytest.mark.parametrize("row", [row for row in ROWS if row.result in (DETAILS, MAPPING)], ids=str)
def test_details_are_taken_by_subscript(recorder, row):
    action = recorder.action(row.action_class)
    recorder.answer = {"status": "ok"}
    with pytest.raises(KeyError) as caught:
        action(**required_only(row))
    assert caught.value.args == ("details",) and len(recorder.sent) == 1

    asked = []
    recorder.answer = collections.defaultdict(lambda: asked.append("missing") or {})
    action(**required_only(row))
    assert asked == ["missing"]


def test_details_mapping_is_returned_itself_or_refused_unless_exactly_dict(recorder):
    action = action_of(recorder, "publish_db")
    details = {}
    recorder.answer = {"details": details}
    assert action("dev") is details
    recorder.answer = {"details": None}
    assert action("dev") is None
    for wrong, name in [(Details(), "Details"), ([], "list"), (types.MappingProxyType({}), "mappingproxy")]:
        recorder.answer = {"details": wrong}
        with pytest.raises(TypeError) as caught:
            action("dev")
        assert str(caught.value) == f"Expected dict, got {name}"
    assert len(recorder.sent) == 5


@pytest.mark.parametrize("failing", ["credentials", "answer"])
def test_errors_of_the_base_reach_the_caller_unchanged(recorder, failing):
    error = KerloxCloudTransactionError("refused")
    setattr(recorder, failing, error)
    with pytest.raises(KerloxCloudTransactionError) as caught:
        action_of(recorder, "make_env")(env_name="dev")
    assert caught.value is error
    assert len(recorder.sent) == (failing == "answer")


@pytest.mark.parametrize("module", ["make_env", "put_secret"])
def test_errors_name_the_action_and_the_line_that_failed_in_the_traceback(recorder, module):
    """The action's steps are the frame's, written once: its entry names the check of the frame that refused."""
    with pytest.raises(TypeError) as caught:
        parameters = inspect.signature(BY_MODULE[module].declared()).parameters
        action_of(recorder, module)(**{name: None for name in parameters if name != "self"})
    entry = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (Path(entry.filename).name, entry.name) == ("action_frame.cpp", "action")
    assert "check_exact(" in entry.line
    assert Path(BY_MODULE[module].action_class.action.__code__.co_filename).name == f"{module}.cpp"


def test_credentials_as_text_fail_in_the_encoding_before_sending(recorder):
    recorder.credentials = "not bytes"
    with pytest.raises(TypeError, match="bytes-like object is required"):
        action_of(recorder, "put_allowlist_ip")("dev")
    assert recorder.sent == []


def test_stand_in_base_without_credentials_sends_nothing(service):
    action = BY_MODULE["drop_secret"].action_class(service=service).action
    with pytest.raises(KerloxCloudCredentialsError):
        action("s", "e")
    assert service.transactions == []


def test_class_comes_from_the_base_metaclass_and_outside_names_must_exist():
    # A fresh interpreter: the modules take the base and the records when they are first imported.
    script = textwrap.dedent("""
        import kerlox.cloud.services.actions.base as base
        import kerlox.cloud.models.base as models

        class Meta(type):
            bodies = []
            def __new__(mcls, name, bases, namespace):
                Meta.bodies.append((name, sorted(namespace)))
                return super().__new__(mcls, name, bases, namespace)

        class Base(base.CloudActionBase, metaclass=Meta):
            pass

        base.CloudActionBase = Base
        Meta.bodies.clear()
        from kerlox.cloud.services.actions import put_secret
        assert type(put_secret.PutSecretAction) is Meta and put_secret.PutSecretAction.__bases__ == (Base,)
        print(Meta.bodies)

        # A missing name fails the import as the statement itself would.
        def failure(do):
            try:
                do()
            except ImportError as error:
                return type(error), str(error), error.name, error.path, error.__cause__
        del models.MakeEnvResponse
        from_module = failure(lambda: __import__("kerlox.cloud.services.actions.make_env"))
        from_statement = failure(lambda: exec("from kerlox.cloud.models.base import MakeEnvResponse"))
        print(from_module == from_statement, from_module[1].endswith("models/base.py)"))
        models.__file__ = None
        print(failure(lambda: __import__("kerlox.cloud.services.actions.make_env")))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == [
        "[('PutSecretAction', ['__doc__', '__module__', '__qualname__', 'action'])]",
        "True True",
        "(<class 'ImportError'>, \"cannot import name 'MakeEnvResponse' from 'kerlox.cloud.models.base' "
        "(unknown location)\", 'kerlox.cloud.models.base', None, None)",
    ]
