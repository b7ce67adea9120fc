"""The migration run manager on both roads: module order, one module's plan, replay and class loading."""
import asyncio
import copy
import gc
import sys
import traceback
import types
import warnings
import weakref
from pathlib import Path

import pytest
from roads import settle

from kerlox.configs.constants import CORE_MIGRATIONS_PATH
from kerlox.configs.main import settings
from kerlox.migration import script_migration_executor as module
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox.migration.executors.state_executor import AsyncStateMigrationExecutor, StateMigrationExecutor
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import MigrationDirection, MigrationFile, MigrationResult, ModuleTypes
from kerlox.migration.script_migration_executor import (
    AsyncScriptMigrationExecutorManager, ScriptMigrationExecutorManager)
from kerlox.migration.script_migration_store import AsyncScriptMigrationStore, ScriptMigrationStore
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.transactions import current_transaction
from kerlox_utils.models.data_models.address import Address
from kerlox_utils.models.enums import SchemaTypes

APP, CORE, CONTRIB = ModuleTypes.APP, ModuleTypes.CORE, ModuleTypes.CONTRIB


class Twin:
    """One road of the run manager: its class, its executor and store doubles, and how results settle."""

    def __init__(self, manager_class):
        self.manager_class = manager_class
        self.is_async = manager_class is AsyncScriptMigrationExecutorManager

    def call(self, value):
        return settle(value, self.is_async)

    def executor(self, log):
        return (AsyncRecordingExecutor if self.is_async else RecordingExecutor)(log)

    def store(self, log=None):
        return (AsyncMemoryStore if self.is_async else MemoryStore)([] if log is None else log)

    def manager(self, log, loader=()):
        return self.manager_class(loader, self.executor(log), self.store(log))


@pytest.fixture(params=[ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager], ids=["sync", "async"])
def twin(request, monkeypatch):
    # Replays go through the framework's state executors, logged on the way.
    monkeypatch.setattr(module, "StateMigrationExecutor", LoggingState)
    monkeypatch.setattr(module, "AsyncStateMigrationExecutor", AsyncLoggingState)
    return Twin(request.param)


async def suspend():
    await asyncio.sleep(0)


# ---- doubles ----------------------------------------------------------------------------------

class LoggedSchemas(DefaultMigrationSchemas):
    """The schemas registry, also carrying the run's log so that data migrations can write to it."""

    def __init__(self, log):
        super().__init__()
        self.log = log


class Recording:
    def __init__(self, log):
        super().__init__()
        self.schemas, self.log = LoggedSchemas(log), log

    def create_class(self, schemas, class_name, object_schema, schema_type):
        assert schemas is self.schemas
        self.log.append(f"create {class_name}")

    def update_class(self, schemas, class_name, object_schema, schema_type):
        self.log.append(f"update {class_name}")

    def delete_class(self, schemas, class_name, schema_type):
        self.log.append(f"delete {class_name}")

    def forward_schema(self, schemas, class_name, *args):
        self.log.append(f"schema {class_name}")
        super().forward_schema(schemas, class_name, *args)


class RecordingExecutor(Recording, BaseMigrationExecutor):
    def flush_buffer(self):
        self.log.append("flush")

    def register_schemas(self):
        self.log.append("register")


class AsyncRecordingExecutor(Recording, AsyncBaseMigrationExecutor):
    async def flush_buffer(self):
        await suspend()
        self.log.append("flush")

    async def register_schemas(self):
        await suspend()
        self.log.append("register")


class StateLog:
    def __init__(self, schemas, **keywords):
        assert keywords == {"do_fetch_latest_version": True}
        schemas.log.append("state")
        super().__init__(schemas, **keywords)

    def create_class(self, schemas, class_name, *args):
        self.schemas.log.append(f"state create {class_name}")
        super().create_class(schemas, class_name, *args)

    def update_class(self, schemas, class_name, *args):
        self.schemas.log.append(f"state update {class_name}")
        super().update_class(schemas, class_name, *args)


class LoggingState(StateLog, StateMigrationExecutor):
    def flush_buffer(self):
        self.schemas.log.append("state flush")
        super().flush_buffer()


class AsyncLoggingState(StateLog, AsyncStateMigrationExecutor):
    async def flush_buffer(self):
        self.schemas.log.append("state flush")
        await super().flush_buffer()


class MemoryStore:
    def __init__(self, log):
        self.log, self.records = log, []

    def fetch_migrations(self):
        return list(self.records)

    def save_migration(self, migration):
        self.log.append(f"save {migration.number}")

    def delete_migration(self, migration):
        self.log.append(f"delete {migration.number}")


class AsyncMemoryStore(MemoryStore):
    async def fetch_migrations(self):
        await suspend()
        return super().fetch_migrations()

    async def save_migration(self, migration):
        await suspend()
        super().save_migration(migration)

    async def delete_migration(self, migration):
        await suspend()
        super().delete_migration(migration)


def traced(cls, log, names):
    """A subclass of `cls` that notes each read of the attributes in `names`, in the order they happen."""
    def __getattribute__(self, name):
        if name in names:
            log.append(name)
        return super(subclass, self).__getattribute__(name)
    subclass = type(f"Traced{cls.__name__}", (cls,), {"__getattribute__": __getattribute__})
    return subclass


class NumberedRecord:
    """A migration record that notes each read of its number under its label."""

    def __init__(self, label, number, log):
        self.label, self._number, self.log = label, number, log
        self.type, self.module = APP, None

    @property
    def number(self):
        self.log.append(f"{self.label}.number")
        return self._number


class TracedOperation:
    """A schema operation that notes each lookup of its steps."""

    def __init__(self, log):
        self.log = log

    def __getattribute__(self, name):
        if name in ("forward", "backward", "forward_schema"):
            object.__getattribute__(self, "log").append(f"op.{name}")
        return object.__getattribute__(self, name)

    def forward(self, executor):
        pass

    def backward(self, executor):
        pass

    def forward_schema(self, executor):
        pass


# ---- migration files ------------------------------------------------------------------------

HEADER = '''from kerlox.migration.migrations import CreateClass, MigrateData, UpdateClass
from kerlox_utils.models.enums import SchemaTypes


def schema(name):
    return {"title": name, "properties": {}}


def step(text):
    return lambda schemas: schemas.log.append(text)


class Migration:
    operations = [
'''
OPERATIONS = {
    "C": 'CreateClass("{0}", schema("{0}"), SchemaTypes.USER)',
    "U": 'UpdateClass("{0}", schema("{0}"), schema("{0}"), SchemaTypes.USER)',
    "M": 'MigrateData(step("data+ {1}"), step("data- {1}"))',
}


def write_migrations(directory, files):
    """Write migration files from short plans: "C:A" creates class A, "U:A" updates it, "M" migrates data."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, plan in files.items():
        number = name.split("_")[0].lstrip("0") or "0"
        lines = [OPERATIONS[token[0]].format(token[2:], number) for token in plan.split()]
        (directory / name).write_text(HEADER + "".join(f"        {line},\n" for line in lines) + "    ]\n")
    return directory


@pytest.fixture
def app_files(tmp_path):
    directory = write_migrations(tmp_path / "app", {"0001_a.py": "C:A", "0002_b.py": "U:A M C:B", "0003_c.py": ""})
    return list(MigrationFilesLoader(directory, APP))


def applied(files, *numbers, module_type=APP):
    by_number = {file.number: file for file in files}
    return [MigrationFile(path=by_number[n].path, type=module_type, number=n,
                          stored_address=Address.from_string(f"resource#Migration/m{n}@v1")) for n in numbers]


# ---- one module -------------------------------------------------------------------------------

REPLAY_ALL = ["state", "state create A", "state flush",
              "state", "state update A", "state flush", "state create B", "state flush",
              "state", "state flush"]
FRESH = ["create A", "flush", "save 1", "update A", "flush", "data+ 2", "create B", "flush", "save 2", "flush",
         "save 3", "register"]
REVERT_3_2 = ["flush", "delete 3", "delete B", "flush", "data- 2", "update A", "flush", "delete 2"]


@pytest.mark.parametrize("snapshot, target, flags, expected_log, expected_results", [
    ([], None, {}, FRESH, ["+1", "+2", "+3"]),
    ({"type": CORE, "numbers": [1, 2]}, None, {}, FRESH, ["+1", "+2", "+3"]),
    ([], None, {"skip_data_migrations": True}, [entry for entry in FRESH if entry != "data+ 2"], ["+1", "+2", "+3"]),
    ([], None, {"fake": True}, ["save 1", "save 2", "save 3", "register"], ["+1", "+2", "+3"]),
    ([1, 2, 3], None, {}, REPLAY_ALL + ["schema A", "schema A", "schema B", "register"], []),
    ([1, 2, 3], None, {"fake": True}, REPLAY_ALL + ["schema A", "schema A", "schema B", "register"], []),
    ([1], None, {}, ["state", "state create A", "state flush", "schema A"] + FRESH[3:], ["+2", "+3"]),
    # The newest migration is undone first, its operations in reverse, whatever order the store keeps.
    ([2, 1, 3], 1, {}, ["state", "state create A", "state flush"] + REVERT_3_2 + ["schema A", "register"],
     ["-3", "-2"]),
    ([1, 2, 3], 1, {"skip_data_migrations": True},
     ["state", "state create A", "state flush"] + [e for e in REVERT_3_2 if e != "data- 2"]
     + ["schema A", "register"], ["-3", "-2"]),
    ([1, 2, 3], 1, {"fake": True}, ["state", "state create A", "state flush", "delete 3", "delete 2", "schema A",
                                    "register"], ["-3", "-2"]),
    # A target of 0 or below every file undoes every applied migration of the module.
    ([1, 2], 0, {}, REVERT_3_2[2:] + ["delete A", "flush", "delete 1", "register"], ["-2", "-1"]),
    ([1, 2], -1, {}, REVERT_3_2[2:] + ["delete A", "flush", "delete 1", "register"], ["-2", "-1"]),
])
def test_one_module_reverts_above_its_target_and_applies_the_rest(twin, app_files, snapshot, target, flags,
                                                                  expected_log, expected_results):
    if isinstance(snapshot, dict):
        records = applied(app_files, *snapshot["numbers"], module_type=snapshot["type"])
    else:
        records = applied(app_files, *snapshot)
    log = []
    manager = twin.manager(log)
    manager._applied_migration_files = records
    results = twin.call(manager._apply_migrations(app_files, APP, target, **flags))

    assert log == expected_log
    by_number = {r.number: r for r in records}
    files = {f.number: f for f in app_files}
    assert results == [
        MigrationResult(direction=MigrationDirection.FORWARD, migration=files[int(r[1:])]) if r[0] == "+"
        else MigrationResult(direction=MigrationDirection.BACKWARD, migration=by_number[int(r[1:])])
        for r in expected_results]


def test_an_empty_module_still_replays_and_registers(twin):
    log = []
    manager = twin.manager(log)
    replays = []
    manager._init_state_from_applied_migrations = lambda migrations, module_type: replays.append(
        (migrations, module_type)) or (suspend() if twin.is_async else None)
    assert twin.call(manager._apply_migrations(iter([]), CONTRIB)) == []
    assert replays == [([], CONTRIB)] and log == ["register"]


def test_one_module_reads_records_and_looks_up_steps_in_the_order_the_calls_are_written(twin):
    log = []
    operation = TracedOperation(log)
    migration = type("Migration", (), {"operations": [operation]})
    manager_class = traced(twin.manager_class, log, {"executor", "_register_schemas"})
    manager_class.get_migration_class = staticmethod(lambda file: migration)
    manager = manager_class([], twin.executor([]), twin.store())
    manager._applied_migration_files = [NumberedRecord("record 1", 1, log)]
    files = [NumberedRecord("file 1", 1, log), NumberedRecord("file 2", 2, log)]

    twin.call(manager._apply_migrations(files, APP))
    applied_test = {file: ["record 1.number", f"{file}.number"] for file in ("file 1", "file 2")}
    assert log == [
        "file 2.number", "record 1.number",  # the last listed number, then the records above it
        *applied_test["file 1"], "executor", "op.forward", *applied_test["file 2"],  # the replay
        *applied_test["file 1"], "op.forward_schema", "executor",
        *applied_test["file 2"], "op.forward", "executor", "executor", "file 2.number",  # the store notes it
        "_register_schemas", "executor"]


def test_a_static_method_whose_callable_is_swapped_is_called_anew(twin):
    """staticmethod.__init__ swaps the callable and leaves the class unchanged: the next run calls the new
    callable, as the interpreter's lookup does. The old one is kept, so that a stale one would be called rather
    than a freed one (tests/runtime/test_interpreter_guarantees.py frees it, in a child interpreter)."""
    log = []

    def migration(name):
        step = types.SimpleNamespace(forward=lambda executor: log.append(name))
        return type(name, (), {"operations": [step]})

    first = staticmethod(lambda file: migration("first"))
    manager_class = type("Manager", (twin.manager_class,), {"get_migration_class": first})
    manager = manager_class([], twin.executor([]), twin.store())
    files = [NumberedRecord("file 1", 1, [])]
    kept = first.__func__
    for swap in (None, lambda file: migration("second")):
        if swap:
            first.__init__(swap)
        manager._applied_migration_files = []
        twin.call(manager._apply_migrations(files, APP))
    assert log == ["first", "second"] and kept is not first.__func__


def test_a_reverted_migration_whose_file_is_gone_fails_the_module(twin, app_files):
    manager = twin.manager([])
    gone = MigrationFile(path=app_files[0].path.with_name("0009_gone.py"), type=APP, number=9)
    manager._applied_migration_files = [gone]
    with pytest.raises(FileNotFoundError):
        twin.call(manager._apply_migrations(app_files, APP))


# ---- the run's entry and module order ------------------------------------------------------------

def probe_manager(twin, calls):
    """A run manager whose modules only report how they were asked to migrate."""
    def record(self, *args, **keywords):
        calls.append((args, keywords, current_transaction()))
        return [args[0]]

    async def arecord(self, *args, **keywords):
        await suspend()
        return record(self, *args, **keywords)

    probe = type("Probe", (twin.manager_class,), {"_apply_migrations": arecord if twin.is_async else record})
    manager = probe("app", twin.executor([]), twin.store())
    manager.core_loader, manager.contrib_loaders = "core", ["shop", "blog"]
    return manager


@pytest.mark.parametrize("args, keywords, expected", [
    ((), {}, [("core", None), ("shop", None), ("blog", None), ("app", "target")]),
    ((3,), {"fake": True}, [("core", None), ("shop", None), ("blog", None), ("app", "target")]),
    ((3, CORE), {"fake": True}, [("core", "target")]),
    ((), {"migration_number": 3, "module_type": "CORE", "skip_data_migrations": True}, [("core", "target")]),
    ((3, CONTRIB), {"fake": True, "skip_data_migrations": True}, [("core", None), ("shop", "target"),
                                                                   ("blog", "target")]),
    ((3, "CONTRIB"), {}, [("core", None), ("shop", "target"), ("blog", "target")]),
    ((3, "APP"), {}, [("core", None), ("shop", None), ("blog", None), ("app", "target")]),
    ((3, "PLUGIN"), {}, [("core", None), ("shop", None), ("blog", None), ("app", "target")]),
])
def test_modules_migrate_in_order_and_only_the_targeted_ones_take_the_target(twin, args, keywords, expected):
    calls = []
    manager = probe_manager(twin, calls)
    results = twin.call(manager.execute(*args, **keywords))

    number = keywords.get("migration_number", args[0] if args else None)
    fake, skip = keywords.get("fake", False), keywords.get("skip_data_migrations", False)
    types_of = {"core": CORE, "shop": CONTRIB, "blog": CONTRIB, "app": APP}
    assert [(a, k) for a, k, _ in calls] == [
        ((loader, types_of[loader], number), {"fake": fake, "skip_data_migrations": skip}) if how == "target"
        else ((loader, types_of[loader]), {"skip_data_migrations": skip}) for loader, how in expected]
    assert results == [loader for loader, _ in expected]
    transactions = {id(tx) for _, _, tx in calls}
    assert len(transactions) == 1 and calls[0][2] is not None and current_transaction() is None


def test_each_module_step_is_looked_up_before_its_loader_is_read(twin):
    manager = probe_manager(twin, [])
    log = []
    manager.__class__ = traced(type(manager), log, {"_apply_migrations", "core_loader", "contrib_loaders",
                                                    "app_loader"})
    twin.call(manager.execute())
    assert log == ["_apply_migrations", "core_loader", "contrib_loaders", "_apply_migrations", "_apply_migrations",
                   "_apply_migrations", "app_loader"]


def test_each_run_takes_a_fresh_snapshot_before_its_transaction(twin):
    manager = probe_manager(twin, [])
    manager.store.records = [1]
    twin.call(manager.execute(module_type=CORE))
    first = manager._applied_migration_files
    manager.store.records = [2]
    twin.call(manager.execute(module_type=CORE))
    assert (first, manager._applied_migration_files) == ([1], [2])

    def refuse():
        raise RuntimeError("store down")
    manager.store.fetch_migrations = refuse
    with pytest.raises(RuntimeError, match="store down"):
        twin.call(manager.execute())
    assert manager._applied_migration_files == [2]


@pytest.mark.parametrize("returned, error", [
    (None, None), ([], None), ((), "Expected list, got tuple"),
    (type("Results", (list,), {})(), "Expected list, got Results")])
@pytest.mark.parametrize("where", ["_apply", "_apply_migrations"])
def test_a_run_returns_exactly_a_list_or_none(twin, returned, error, where):
    def answer(self, *args, **keywords):
        return returned

    async def aanswer(self, *args, **keywords):
        return returned

    probe = type("Probe", (twin.manager_class,), {where: aanswer if twin.is_async else answer})
    manager = probe([], twin.executor([]), twin.store())
    if error:
        with pytest.raises(TypeError, match=f"^{error}"):
            twin.call(manager.execute(module_type=CORE))
    else:
        assert twin.call(manager.execute(module_type=CORE)) is returned


# ---- construction and layout -----------------------------------------------------------------

@pytest.fixture
def contribs():
    """Two contrib packages with migrations, importable for the duration of a test."""
    root = Path(__file__).parent / "fixtures" / "contribs"
    sys.path.insert(0, str(root))
    yield root
    sys.path.remove(str(root))
    for name in [name for name in sys.modules if name.split(".")[0] in ("garage_tools", "garage_extras")]:
        del sys.modules[name]


def test_construction_builds_the_core_and_contrib_loaders_and_a_default_store(twin, contribs):
    entries = ["garage_tools.apps.Config", "garage_extras.apps.Config", "garage_tools.apps.Config"]
    with settings.override(CONTRIBS=entries, MIGRATIONS_DIRECTORY_NAME="migrations"):
        manager = twin.manager_class("app loader", "executor")
    with settings.override(CONTRIBS=entries, MIGRATIONS_DIRECTORY_NAME="nowhere"):
        empty = twin.manager_class("app loader", "executor", store=None)

    assert [(m.path, m.type, m.module) for m in manager.core_loader] == [
        (CORE_MIGRATIONS_PATH / "0001_initial.py", CORE, None)]
    assert [[(m.path.relative_to(contribs).as_posix(), m.module) for m in loader]
            for loader in manager.contrib_loaders] == [
        [("garage_tools/migrations/0001_initial.py", entries[0])],
        [("garage_extras/migrations/0001_initial.py", entries[1]),
         ("garage_extras/migrations/0002_wheels.py", entries[1])],
        [("garage_tools/migrations/0001_initial.py", entries[0])]]
    assert [list(loader) for loader in empty.contrib_loaders] == [[], [], []]
    assert (manager.app_loader, manager.executor, manager._applied_migration_files) == ("app loader", "executor", [])
    default_store = AsyncScriptMigrationStore if twin.is_async else ScriptMigrationStore
    assert type(manager.store) is default_store and type(empty.store) is default_store
    # Only the synchronous default store registers its table while it is built.
    assert bool(LAKEHOUSE.state.table_schemas) is not twin.is_async
    kept, empty_store = twin.store(), type("Empty", (type(twin.store()),), {"__len__": lambda self: 0})([])
    assert twin.manager_class(None, None, kept).store is kept
    assert twin.manager_class(None, None, empty_store).store is empty_store  # empty, yet given


def test_both_classes_have_the_same_layout_and_only_the_run_steps_are_coroutines():
    """The replay's entry checks its argument and then returns a coroutine: a plain method on both."""
    names = ["__init__", "execute", "_get_contrib_loaders", "_apply", "_apply_migrations", "_register_schemas",
             "_init_state_from_applied_migrations", "get_migration_class", "_is_migration_applied",
             "_map_module_type_to_schema_type"]
    coroutines = {"execute", "_apply", "_apply_migrations", "_register_schemas"}
    for cls in (ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager):
        assert [name for name, value in vars(cls).items() if callable(value)] == names
        is_async = cls is AsyncScriptMigrationExecutorManager
        assert ({n for n in names if asyncio.iscoroutinefunction(getattr(cls, n))}
                == (coroutines if is_async else set()))
        assert cls.__bases__ == (object,) and cls.migration_address == Address.from_string("resource#Migration")
        assert cls._apply.__wrapped__.__name__ == "_apply"  # wrapped by the transaction decorator
        for static in ("_get_contrib_loaders", "get_migration_class", "_map_module_type_to_schema_type"):
            assert isinstance(vars(cls)[static], staticmethod)
    assert (ScriptMigrationExecutorManager.migration_address
            is not AsyncScriptMigrationExecutorManager.migration_address)
    assert module.logger.name == "kerlox.migration.script_migration_executor"


@pytest.mark.parametrize("value, expected", [
    (CORE, SchemaTypes.CORE), (CONTRIB, SchemaTypes.CONTRIB), (APP, SchemaTypes.USER), ("APP", SchemaTypes.USER),
    (None, "Unknown module type: None"), (SchemaTypes.TYPE, "Unknown module type: TYPE"),
])
def test_module_types_map_to_schema_types(value, expected):
    for cls in (ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager):
        if not isinstance(expected, SchemaTypes):
            with pytest.raises(ValueError, match=f"^{expected}$"):
                cls._map_module_type_to_schema_type(module_type=value)
        else:
            assert cls._map_module_type_to_schema_type(value) is expected


# ---- the applied test, the replay and the closing call ------------------------------------------

@pytest.mark.parametrize("number, module, module_type, expected", [
    (1, None, APP, True),
    (2, None, APP, False),          # only a core record has that number
    (3, "shop", CONTRIB, True),
    (3, "blog", CONTRIB, False),    # another contrib's record of the same number
    (4, "blog", CONTRIB, True),
    (3, None, APP, False),
])
def test_a_file_counts_as_applied_by_number_type_and_contrib(number, module, module_type, expected):
    snapshot = [MigrationFile(path=Path("x.py"), type=t, number=n, module=m)
                for t, n, m in [(APP, 1, None), (CORE, 2, None), (CONTRIB, 3, "shop"), (CONTRIB, 4, "blog")]]
    for cls in (ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager):
        manager = cls.__new__(cls)
        manager._applied_migration_files = snapshot
        # The file's own type is not consulted: the module being migrated decides.
        file = MigrationFile(path=Path("y.py"), type=CORE, number=number, module=module)
        assert manager._is_migration_applied(file, module_type) is expected
        manager._applied_migration_files = []
        assert manager._is_migration_applied(migration=file, module_type=module_type) is False


@pytest.mark.parametrize("migrations", [(), None, type("Files", (list,), {})()])
def test_the_replay_takes_exactly_a_list_and_refuses_before_any_step(twin, migrations):
    manager = twin.manager([])
    with pytest.raises(TypeError, match=r"^Argument 'migrations' has incorrect type \(expected list, got "):
        manager._init_state_from_applied_migrations(migrations, APP)


def test_the_replay_runs_every_listed_file_so_a_broken_one_fails_it(twin, tmp_path):
    directory = write_migrations(tmp_path, {"0001_a.py": "C:A"})
    (directory / "0002_broken.py").write_text("class Migration(:\n")
    manager = twin.manager([])
    with pytest.raises(SyntaxError):
        twin.call(manager._init_state_from_applied_migrations(list(MigrationFilesLoader(directory, APP)), APP))
    assert twin.call(manager._init_state_from_applied_migrations([], APP)) is None


class Unreadable:
    @property
    def register_schemas(self):
        raise RuntimeError("no schemas here")


@pytest.mark.parametrize("executor, expected", [
    (object(), None), (Unreadable(), None),
    (types.SimpleNamespace(register_schemas=lambda: 1 / 0), ZeroDivisionError),
])
def test_schemas_are_registered_only_where_the_executor_offers_it(twin, executor, expected):
    manager = twin.manager([])
    if expected is None:
        assert twin.call(manager._register_schemas(executor)) is None
    else:
        with pytest.raises(expected):
            twin.call(manager._register_schemas(executor=executor))


# ---- migration class loading --------------------------------------------------------------------

@pytest.mark.parametrize("source, check", [
    ("class Migration: n = 1\nclass Migration: n = 2\n", lambda found: found.n == 2),
    ("Migration = 42\n", lambda found: found == 42),
    ("Migration = __name__\n", lambda found: found == "builtins"),
    # Nothing is cached: the script's statements run at every call.
    ("import migration_probe\nmigration_probe.runs.append(1)\nclass Migration: pass\n",
     lambda found: isinstance(found, type) and sys.modules["migration_probe"].runs == [1, 1]),
])
def test_a_migration_file_is_run_afresh_for_its_class(tmp_path, monkeypatch, source, check):
    monkeypatch.setitem(sys.modules, "migration_probe", types.SimpleNamespace(runs=[]))
    path = tmp_path / "0001_a.py"
    path.write_text(source)
    record = MigrationFile(path=path, type=APP, number=1)
    first = ScriptMigrationExecutorManager.get_migration_class(record)
    second = AsyncScriptMigrationExecutorManager.get_migration_class(migration=record)
    assert check(first) and check(second)
    if isinstance(first, type):
        assert first is not second


@pytest.mark.parametrize("manager_class", [ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager])
def test_a_migration_file_is_compiled_as_written_whatever_its_caller_imports(tmp_path, manager_class):
    """Annotations are evaluated unless the file itself postpones them, as when plain Python loads it."""
    loaded, undefined = tmp_path / "0001_a.py", tmp_path / "0002_b.py"
    loaded.write_text("class Migration:\n    number: int\n")
    undefined.write_text("class Migration:\n    number: Undefined\n")
    caller = {"load": manager_class.get_migration_class, "MigrationFile": MigrationFile, "APP": APP}
    exec(compile("from __future__ import annotations\n"
                 "def load_file(path):\n    return load(MigrationFile(path=path, type=APP, number=1))\n",
                 "<caller>", "exec"), caller)

    assert caller["load_file"](loaded).__annotations__ == {"number": int}
    with pytest.raises(NameError, match="'Undefined'"):
        caller["load_file"](undefined)


@pytest.mark.parametrize("source, error", [
    ("", KeyError), ("class Migration(:\n", SyntaxError), ("raise LookupError('inside')\n", LookupError),
    (None, FileNotFoundError)])
def test_a_migration_file_that_cannot_give_its_class_fails_as_the_interpreter_does(tmp_path, source, error):
    path = tmp_path / "0001_a.py"
    if source is not None:
        path.write_text(source)
    with pytest.raises(error) as raised:
        ScriptMigrationExecutorManager.get_migration_class(MigrationFile(path=path, type=APP, number=1))
    if error is SyntaxError:
        assert raised.value.filename == str(path)
    if error is KeyError:
        assert raised.value.args == ("Migration",)



def test_a_failed_run_shows_the_chain_of_its_native_steps(twin, tmp_path):
    (tmp_path / "0001_empty.py").write_text("")
    manager = twin.manager(log=[], loader=MigrationFilesLoader(tmp_path, APP))
    with pytest.raises(KeyError) as raised:
        twin.call(manager.execute())
    native = [entry for entry in traceback.extract_tb(raised.value.__traceback__)
              if entry.filename.endswith("script_migration_executor.cpp")]
    assert [entry.name for entry in native] == ["execute", "_apply", "_apply_migrations",
                                                "_init_state_from_applied_migrations", "get_migration_class"]
    # Each at the call or await that failed, on either road; none at a method's definition.
    assert not [entry.line for entry in native if ".def(" in entry.line or "road_method" in entry.line]
    assert native[-1].line == 'return item(globals, "Migration"_n);'

# ---- whole runs with the standard executor and the store on the lakehouse ----------------------------

FIXTURES = Path(__file__).parent / "fixtures"
GARAGE = Path(__file__).parents[2] / "example" / "garage"
TOOLS, EXTRAS = "garage_tools.apps.Config", "garage_extras.apps.Config"


@pytest.fixture(params=[ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager], ids=["sync", "async"])
def real(request, contribs):
    """A run manager over the garage application and two contribs, with the real executor and store."""
    twin = Twin(request.param)
    executor_class = DefaultAsyncMigrationExecutor if twin.is_async else DefaultMigrationExecutor

    def build(app_directory=GARAGE / "migrations"):
        manager = twin.manager_class(MigrationFilesLoader(app_directory, APP),
                                     executor_class(DefaultMigrationSchemas()))
        if twin.is_async:
            twin.call(manager.store._init_migration_table())
        return manager

    with settings.override(CONTRIBS=[TOOLS, EXTRAS], APP_PATH=GARAGE, MIGRATIONS_DIRECTORY_NAME="migrations"):
        yield twin, build


def live_rows(table):
    stored = LAKEHOUSE.state.tables.get(table)
    return [v for v in stored.versions if v.is_latest and not v.is_deleted] if stored else []


def stored_classes():
    """Each live class object of the contribs and the application, with its property names."""
    return {v.object_id: sorted(v.values.get("properties") or {}) for v in live_rows("ClassObject")}


def steps(results):
    return [(r.direction.value[0], r.migration.type.value, r.migration.module, r.migration.number) for r in results]


ALL_FORWARD = [("f", "CORE", None, 1), ("f", "CONTRIB", TOOLS, 1), ("f", "CONTRIB", EXTRAS, 1),
               ("f", "CONTRIB", EXTRAS, 2), ("f", "APP", None, 1), ("f", "APP", None, 2)]


def test_a_whole_run_forward_back_to_targets_and_forward_again(real):
    twin, build = real
    manager = build()

    def applied():
        return sorted((m.type.value, m.module or "", m.number) for m in twin.call(manager.store.fetch_migrations()))

    assert steps(twin.call(manager.execute())) == ALL_FORWARD
    assert stored_classes() == {"Toolbox": ["label"], "Trailer": ["plate", "wheels"], "Car": ["plate", "wheels"],
                                "Garage": ["capacity", "name"]}
    assert len(applied()) == 6
    assert twin.call(manager.execute()) == []  # nothing left to do

    assert steps(twin.call(manager.execute(1, APP))) == [("b", "APP", None, 2)]
    assert stored_classes()["Garage"] == ["name"]
    assert steps(twin.call(manager.execute(0, APP))) == [("b", "APP", None, 1)]
    assert set(stored_classes()) == {"Toolbox", "Trailer"}
    # Each contrib reverts its own records only, the newest first.
    assert steps(twin.call(manager.execute(0, CONTRIB))) == [
        ("b", "CONTRIB", TOOLS, 1), ("b", "CONTRIB", EXTRAS, 2), ("b", "CONTRIB", EXTRAS, 1)]
    assert stored_classes() == {}
    assert applied() == [("CORE", "", 1)]

    assert steps(twin.call(build().execute())) == ALL_FORWARD[1:]
    assert stored_classes()["Garage"] == ["capacity", "name"] and len(applied()) == 6


@pytest.mark.parametrize("flags, garage_properties, capacity", [
    ({}, ["capacity", "name"], 2),
    ({"skip_data_migrations": True}, ["capacity", "name"], None),
    ({"fake": True}, ["name"], "absent"),
])
def test_data_migrations_and_fake_runs(real, flags, garage_properties, capacity):
    twin, build = real
    manager = build()
    twin.call(manager.execute(1))
    manager.executor.schemas.get_model("Garage")(name="North").save()

    assert steps(twin.call(manager.execute(**flags))) == [("f", "APP", None, 2)]
    assert stored_classes()["Garage"] == garage_properties
    (garage,) = live_rows("Garage")
    assert garage.values.get("capacity", "absent") == capacity


def test_a_failing_migration_leaves_the_lakehouse_and_the_store_as_they_were(real):
    twin, build = real
    manager = build(FIXTURES / "failing_app" / "migrations")
    twin.call(manager.execute(module_type=CONTRIB))
    before = copy.deepcopy(LAKEHOUSE.state)

    with pytest.raises(RuntimeError, match="no room for shelves"):
        twin.call(manager.execute())
    assert LAKEHOUSE.state == before
    assert len(twin.call(manager.store.fetch_migrations())) == 4


SHED = {"title": "Shed", "meta_class": "ClassObject", "properties": {"door": {"type": "string"}}}
BIG_SHED = {**SHED, "properties": {**SHED["properties"], "roof": {"type": "string"}}}
PLAN_HEADER = f'''from kerlox.migration.migrations import CreateClass, Operation, UpdateClass
from kerlox_utils.models.enums import SchemaTypes

SHED, BIG_SHED = {SHED!r}, {BIG_SHED!r}


class Refuse(Operation):
    """Applies as nothing and refuses to be undone."""

    def forward(self, executor):
        pass

    def forward_schema(self, executor):
        pass

    def backward(self, executor):
        raise RuntimeError("cannot be undone")


class Migration:
    operations = '''


@pytest.fixture
def app_root(tmp_path):
    """An application of the test's own; the store finds its migration files under the application's root."""
    with settings.override(APP_PATH=tmp_path):
        yield tmp_path


def app_migrations(root, *plans):
    """One migration file per plan, the plan being the text of its operations list."""
    directory = root / "migrations"
    directory.mkdir(parents=True, exist_ok=True)
    for number, plan in enumerate(plans, 1):
        (directory / f"{number:04d}_step.py").write_text(PLAN_HEADER + plan + "\n")
    return directory


def test_a_reverted_creation_and_update_leave_no_class_behind(real, app_root):
    twin, build = real
    manager = build(app_migrations(app_root, "[CreateClass('Shed', SHED, SchemaTypes.USER), "
                                                      "UpdateClass('Shed', SHED, BIG_SHED, SchemaTypes.USER)]"))
    twin.call(manager.execute())
    assert stored_classes()["Shed"] == ["door", "roof"]

    assert steps(twin.call(manager.execute(0, APP))) == [("b", "APP", None, 1)]
    assert "Shed" not in stored_classes() and not manager.executor.schemas.has_model("Shed")


def test_a_failed_revert_leaves_nothing_for_the_next_run(real, app_root):
    """The reverted update stays buffered (and, asynchronously, the reverted creation's deletion pending)
    unless the failed run drops them; a later run's flush would then write them."""
    twin, build = real
    directory = app_migrations(app_root,
                               "[CreateClass('Shed', SHED, SchemaTypes.USER)]",
                               "[Refuse(), CreateClass('Hut', SHED | {'title': 'Hut'}, SchemaTypes.USER), "
                               "UpdateClass('Shed', SHED, BIG_SHED, SchemaTypes.USER)]")
    manager = build(directory)
    twin.call(manager.execute())
    applied_classes = stored_classes()
    assert applied_classes["Shed"] == ["door", "roof"] and "Hut" in applied_classes

    with pytest.raises(RuntimeError, match="cannot be undone"):
        twin.call(manager.execute(1, APP))
    assert manager.executor._buffer == [] and getattr(manager.executor, "_pending_deletions", []) == []

    (directory / "0003_step.py").write_text(PLAN_HEADER + "[CreateClass('Barn', SHED | {'title': 'Barn'}, "
                                                          "SchemaTypes.USER)]\n")
    manager.app_loader = MigrationFilesLoader(directory, APP)  # a later run finds one more file
    assert steps(twin.call(manager.execute())) == [("f", "APP", None, 3)]
    assert stored_classes() == {**applied_classes, "Barn": ["door"]}


MIGRATION_CLASSES = {
    "sets its operations": "    def __init__(self):\n"
                           "        self.operations = [CreateClass('Shed', SHED, SchemaTypes.USER)]\n",
    "adds to the class's list": "    operations = []\n\n"
                                "    def __init__(self):\n"
                                "        self.operations.append(CreateClass('Shed', SHED, SchemaTypes.USER))\n",
    "refuses to be made": "    operations = [CreateClass('Shed', SHED, SchemaTypes.USER)]\n\n"
                          "    def __init__(self):\n"
                          "        raise RuntimeError('not today')\n",
}


@pytest.mark.parametrize("body", MIGRATION_CLASSES.values(), ids=MIGRATION_CLASSES)
def test_the_operations_are_those_of_an_instance_of_the_migration_class(real, app_root, body):
    """Each file's class is called to make the migration; its constructor's work and errors count."""
    twin, build = real
    directory = app_root / "migrations"
    directory.mkdir()
    (directory / "0001_shed.py").write_text(PLAN_HEADER.split("class Migration:")[0] + "class Migration:\n" + body)
    manager = build(directory)
    twin.call(manager.execute(module_type=CONTRIB))
    before = copy.deepcopy(LAKEHOUSE.state)

    if "raise" in body:
        with pytest.raises(RuntimeError, match="not today"):
            twin.call(manager.execute())
        assert LAKEHOUSE.state == before and current_transaction() is None
    else:
        assert steps(twin.call(manager.execute())) == [("f", "APP", None, 1)]
        assert stored_classes()["Shed"] == ["door"]


def test_a_new_process_registers_the_stored_classes_tables(real):
    """Stored classes outlive the process that registered their tables: a run registers them again."""
    twin, build = real
    first = build()
    twin.call(first.execute())
    first.executor.schemas.get_model("Garage")(name="North").save()
    # The new process: only the framework's base table Object is registered when it starts.
    LAKEHOUSE.state.table_schemas = {key: schema for key, schema in LAKEHOUSE.state.table_schemas.items()
                                     if key[1] == "Object"}
    manager = build()
    assert not LAKEHOUSE.is_registered("Garage")

    assert twin.call(manager.execute()) == []
    for name in ("ClassObject", "ClassObjectMeta", "Garage", "Car", "Toolbox", "Trailer"):
        assert LAKEHOUSE.is_registered(name), name
    garage = manager.executor.schemas.get_model("Garage")
    assert [(stored.name, stored.capacity) for stored in garage.objects.execute()] == [("North", None)]


@pytest.mark.parametrize("plain_lists", [False, True], ids=["loaders", "plain lists"])
def test_contribs_keep_their_own_applied_migrations_whatever_lists_their_files(twin, contribs, plain_lists):
    tools, extras = "garage_tools.apps.Config", "garage_extras.apps.Config"
    with settings.override(CONTRIBS=[tools, extras]):
        manager = twin.manager([], loader=[])
    tools_loader, extras_loader = manager.contrib_loaders
    if plain_lists:
        tools_loader, extras_loader = list(tools_loader), list(extras_loader)
    records = [MigrationFile(path=f.path, type=CONTRIB, number=f.number, module=extras) for f in extras_loader]
    manager._applied_migration_files = records
    log = manager.executor.log

    # The tools contrib has a file 1 and no record: applied; the extras' record 2 is not its to revert.
    assert twin.call(manager._apply_migrations(tools_loader, CONTRIB, 0)) == []
    assert twin.call(manager._apply_migrations(tools_loader, CONTRIB)) == [
        MigrationResult(direction=MigrationDirection.FORWARD, migration=list(tools_loader)[0])]
    assert not any(entry.startswith("delete") for entry in log) and "save 1" in log
    log.clear()
    assert twin.call(manager._apply_migrations(extras_loader, CONTRIB, 1)) == [
        MigrationResult(direction=MigrationDirection.BACKWARD, migration=records[1])]
    assert "delete 2" in log and not any(entry.startswith("save") for entry in log)


@pytest.mark.parametrize("empty_first", [True, False], ids=["empty list first", "empty list last"])
def test_a_contrib_without_files_reverts_nothing_of_another(real, empty_first):
    """An empty plain list names no contrib, so no applied record is its own."""
    twin, build = real
    twin.call(build().execute(module_type=CONTRIB))
    manager = build()
    extras = manager.contrib_loaders[1]
    manager.contrib_loaders = [[], extras] if empty_first else [extras, []]

    assert steps(twin.call(manager.execute(0, CONTRIB))) == [("b", "CONTRIB", EXTRAS, 2), ("b", "CONTRIB", EXTRAS, 1)]
    assert sorted((m.type.value, m.module or "", m.number) for m in twin.call(manager.store.fetch_migrations())) == [
        ("CONTRIB", TOOLS, 1), ("CORE", "", 1)]


def test_the_flags_are_tested_when_their_steps_run(twin, app_files):
    tested = []

    class Flag:
        def __init__(self, name):
            self.name = name

        def __bool__(self):
            tested.append(self.name)
            return False

    manager = twin.manager([])
    pending = manager._apply_migrations(app_files, APP, fake=Flag("fake"), skip_data_migrations=Flag("skip"))
    if twin.is_async:
        assert tested == []  # nothing is tested before the coroutine runs
        asyncio.run(pending)
    # Each file not applied asks whether to fake; the one data migration whether to skip it.
    assert tested == ["fake", "fake", "skip", "fake"]


class Forever:
    """An awaitable that never completes: the run waits on it for good."""

    def __init__(self):
        self.reached = False

    def __await__(self):
        self.reached = True
        while True:
            yield


class StuckStore(AsyncMemoryStore):
    """Its first save never ends: a run is left inside its transaction, after its first flush wrote."""

    def __init__(self):
        super().__init__([])
        self.forever = Forever()

    async def save_migration(self, migration):
        await self.forever


def test_runs_kept_by_their_manager_are_collected_and_abandoned_ones_rolled_back():
    """A manager that keeps its next run, unstarted or suspended in its transaction, is in a cycle through
    the coroutine's arguments: the collector frees it and closes the run, whose transaction then ends."""
    before = copy.deepcopy(LAKEHOUSE.state)
    alive = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the unstarted runs are never awaited
        for started in [False] * 50 + [True] * 50:
            manager = AsyncScriptMigrationExecutorManager(
                [], DefaultAsyncMigrationExecutor(DefaultMigrationSchemas()), StuckStore())
            manager.run = manager.execute()
            while started and not manager.store.forever.reached:
                manager.run.send(None)
            assert (current_transaction() is not None) is started
            assert (LAKEHOUSE.state != before) is started  # the core's classes are written
            alive.append(weakref.ref(manager))
            del manager
            if started:
                # Abandoned where it stands: on collection the run is closed and its transaction rolls back.
                gc.collect()
                assert current_transaction() is None and LAKEHOUSE.state == before
        gc.collect()
    assert [ref() for ref in alive] == [None] * 100
