"""Each cloud action, row by row: its module, class, method and the transaction it sends."""
import base64
import inspect
import re
import types
from pathlib import Path

import pytest

from cloud_action_table import ANSWER, CREDENTIALS, DETAILS, MAPPING, ROWS, SENT, call, expected_payload
from project_files import ROOT, SOURCES
from kerlox.cloud.models import base as models
from kerlox.cloud.services.actions.base import CloudActionBase

rows = pytest.mark.parametrize("row", ROWS, ids=str)


@rows
def test_module_holds_its_imports_then_its_class(row):
    module = row.loaded
    assert module.__doc__ is None
    assert [name for name in vars(module) if not name.startswith("__")] == row.names.split()
    assert module.base64 is base64 and module.CloudActionBase is CloudActionBase
    if row.record:
        assert getattr(module, row.record) is getattr(models, row.record)


@rows
def test_class_is_built_as_a_class_statement_builds_it(row):
    cls = row.action_class

    class Declared(CloudActionBase):
        """doc"""

        def action(self):
            pass

    assert cls.__bases__ == (CloudActionBase,) and type(cls) is type(CloudActionBase)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (row.loaded.__name__, row.cls, row.cls)
    assert cls.__doc__ == row.doc
    assert vars(cls).keys() == vars(Declared).keys()


@rows
def test_action_introspects_as_its_declared_function(row):
    action, declared = row.action_class.action, row.declared()
    assert (action.__name__, action.__qualname__, action.__module__) == (
        "action", f"{row.cls}.action", row.loaded.__name__)
    assert action.__defaults__ == declared.__defaults__
    assert action.__kwdefaults__ == declared.__kwdefaults__
    assert action.__annotations__ == declared.__annotations__
    assert str(inspect.signature(action)) == str(inspect.signature(declared))

    instance = row.action_class(CREDENTIALS)
    assert isinstance(instance.action, types.MethodType) and instance.action.__func__ is action
    assert str(inspect.signature(instance.action)) == str(inspect.signature(types.MethodType(declared, instance)))


@rows
def test_action_docstring_lists_its_parameters_and_result(row):
    signature = inspect.signature(row.declared())
    summary, arguments, returns = row.action_class.action.__doc__.split("\n\n")
    assert summary and "\n" not in summary
    header, *lines = arguments.splitlines()
    parameters = list(signature.parameters.values())[1:]
    assert header == "Args:" and len(lines) == len(parameters)
    for line, parameter in zip(lines, parameters):
        assert line.startswith(f"    {parameter.name} ({parameter.annotation}): ")
        default = f" Defaults to {parameter.default!r}."
        assert line.endswith(default) == (parameter.default is not parameter.empty)
    assert returns.startswith(f"Returns:\n    {signature.return_annotation}: ")


THE_ANSWER = {"details": {"status": "ready", "deployment_id": "d-1"}, "message": "done"}


@rows
@pytest.mark.parametrize("everything", [True, False], ids=["every argument", "required only"])
def test_sends_its_transaction_and_makes_its_result(row, everything, service):
    service.set_answer(row.transaction, THE_ANSWER)
    args, kwargs = call(row, everything)

    result = row.action_class(CREDENTIALS, service=service).action(*args, **kwargs)

    [sent] = service.transactions
    assert sent.name == row.transaction
    assert list(sent.payload.items()) == list(expected_payload(row, args, kwargs).items())
    record = getattr(models, row.record) if row.record else None
    expected = {
        SENT: True,
        ANSWER: record and record(**THE_ANSWER),
        DETAILS: record and record(**THE_ANSWER["details"]),
        MAPPING: THE_ANSWER["details"],
    }[row.result]
    assert type(result) is type(expected) and result == expected


ACTIONS = Path("src/kerlox/cloud/services/actions")


def unlisted_actions(root, rows):
    """What an action source lacks: under the actions' folder, at any depth, each C or C++ source but the frame has
    its line in the build, naming the module at its path, and its row here (the deploy action, beyond the frame,
    has tests of its own)."""
    sources = {p.relative_to(root) for p in (root / ACTIONS).rglob("*") if p.suffix in SOURCES}
    sources.discard(ACTIONS / "action_frame.cpp")
    lines = re.findall(r"kerlox_cloud_action\(kerlox\.cloud\.services\.actions\.([\w.]+)\s+([^)]*)\)",
                       (root / "CMakeLists.txt").read_text())
    built = {Path(source): module for module, named in lines for source in named.split()}
    rowed = {row.module for row in rows} | {"launch_deploy"}
    return ([f"{source}: no kerlox_cloud_action line in CMakeLists.txt" for source in sorted(sources - built.keys())]
            + [f"{source}: built as {module}, not the module at its path" for source, module in built.items()
               if source.with_suffix("") != ACTIONS.joinpath(*module.split("."))]
            + [f"{source}: no row in tests/cloud/cloud_action_table.py" for source, module in built.items()
               if module not in rowed]
            + [f"{module}: a row without its action" for module in sorted(rowed - set(built.values()))])


def test_every_action_source_is_built_and_has_its_row():
    assert unlisted_actions(ROOT, ROWS) == []


def test_an_action_in_a_subfolder_needs_its_line_and_row(tmp_path):
    (tmp_path / ACTIONS / "secrets").mkdir(parents=True)
    for source in [ACTIONS / "action_frame.cpp", *(ACTIONS / f"{row.module}.cpp" for row in ROWS),
                   ACTIONS / "launch_deploy.cpp", ACTIONS / "secrets" / "rotate_secret.cc"]:
        (tmp_path / source).touch()
    build = (ROOT / "CMakeLists.txt").read_text()
    (tmp_path / "CMakeLists.txt").write_text(build)
    assert unlisted_actions(tmp_path, ROWS) == [f"{ACTIONS}/secrets/rotate_secret.cc: no kerlox_cloud_action line in "
                                                "CMakeLists.txt"]
    source = ACTIONS / "secrets" / "rotate_secret.cc"
    (tmp_path / "CMakeLists.txt").write_text(
        f"{build}kerlox_cloud_action(kerlox.cloud.services.actions.secrets.rotate_secret {source})\n")
    assert unlisted_actions(tmp_path, ROWS) == [f"{ACTIONS}/secrets/rotate_secret.cc: no row in "
                                                "tests/cloud/cloud_action_table.py"]
