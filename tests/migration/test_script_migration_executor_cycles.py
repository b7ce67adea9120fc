"""The asynchronous run manager's runs, stuck and in a cycle through what their bodies hold, are collected and
closed, as the same steps of the module's plain-Python rendering are; a run stuck inside its transaction ends
it on the way."""
import importlib.util
from pathlib import Path

import pytest
from cycles import Answer, Token, by_hand, cases, collected, outcomes

from kerlox.migration import script_migration_executor as module
from kerlox.migration.migration_records import ModuleTypes
from kerlox.migration.script_migration_executor import AsyncScriptMigrationExecutorManager
from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager


def plain_python_rendering():
    """The benchmarks' rendering of the module as plain Python: the same outside calls in the same order, with
    what each step keeps across its awaits in its frame."""
    path = Path(__file__).resolve().parents[2] / "bench" / "python" / "script_migration_executor.py"
    found = importlib.util.spec_from_file_location("rendered_script_migration_executor", path)
    rendered = importlib.util.module_from_spec(found)
    found.loader.exec_module(rendered)
    return rendered


RENDERED = plain_python_rendering()


# ---- stand-ins: each hands a fresh object that only the body taking it refers to ----------------------

class Executor:
    """An executor whose flush gets stuck; its register_schemas is a fresh callable at each read."""

    def __init__(self, stand):
        self.stand, self.schemas, self._buffer = stand, Token(), []

    def flush_buffer(self):
        return self.stand.stuck

    @property
    def register_schemas(self):
        return self.stand.hand("register_schemas method", lambda: self.stand.stuck)


class Store:
    """The store: its fetch answers `applied` (gets stuck without it); a save gets stuck."""

    def __init__(self, stand, applied=None):
        self.stand, self.applied = stand, applied

    def fetch_migrations(self):
        return self.stand.stuck if self.applied is None else Answer(self.applied)

    def save_migration(self, file):
        return self.stand.stuck


class Operations(list):
    """A migration's operations, which can be watched."""


class Migration:
    """A migration: its class is fresh at each reading of its file, and so is each instance."""

    stand = operations = None

    def __init__(self):
        self.stand.hand("migration", self)


def migration_class(stand):
    """`get_migration_class`: a fresh class, with its own operations."""
    return stand.hand("migration", type("Migration", (Migration,), {
        "stand": stand, "operations": stand.hand("operations", Operations())}))


class Listed:
    """What a loader lists: one fresh file at each reading."""

    def __init__(self, stand, name):
        self.stand, self.name = stand, name

    def __iter__(self):
        return self.stand.hand(f"{self.name} iterator", Listing(self.stand, self.name))


class Listing:
    def __init__(self, stand, name):
        self.stand, self.name, self.left = stand, name, 1

    def __next__(self):
        if not self.left:
            raise StopIteration
        self.left -= 1
        return self.stand.hand(self.name, Token(number=1, module=None, type=ModuleTypes.APP))


# ---- scenarios: the run of one method, up to where it gets stuck for good -------------------------------

def manager(stand, implementation, monkeypatch, applied=None):
    made = implementation(Listed(stand, "file"), stand.hand("executor", Executor(stand)), Store(stand, applied))
    made.get_migration_class = lambda file: migration_class(stand)
    for namespace in (module, RENDERED):
        monkeypatch.setattr(namespace, "AsyncStateMigrationExecutor", lambda schemas, **options: stand.hand(
            "state executor", Executor(stand)))
    return made


def modules(stand, executor, *answers):
    """`_apply_migrations` for one module after another: each writes into the data layer, flushes the executor's
    buffer and gives the next answer; the one after the last answer gets stuck."""
    left = list(answers)

    def apply_migrations(loader, module_type, *number, fake=False, skip_data_migrations=False):
        HistoricalSchemaVersionManager().register_last_version(module_type.value, "v1")
        executor._buffer.clear()
        return Answer(left.pop(0)) if left else stand.stuck
    return apply_migrations


def executing(stand, implementation, monkeypatch):
    return manager(stand, implementation, monkeypatch).execute()


@by_hand
def executing_in_the_transaction(stand, implementation, monkeypatch):
    made = manager(stand, implementation, monkeypatch, applied=[])
    made.executor._buffer.append(stand.hand("buffered entry", Token()))
    made._apply_migrations = modules(stand, made.executor)
    return made.execute()


@by_hand
def applying_the_app(stand, implementation, monkeypatch):
    made = manager(stand, implementation, monkeypatch)
    made.contrib_loaders = []
    made._apply_migrations = modules(stand, made.executor, [stand.hand("core result", Token())])
    return made._apply()


@by_hand
def applying_a_contrib(stand, implementation, monkeypatch):
    made = manager(stand, implementation, monkeypatch)
    made.contrib_loaders = Listed(stand, "contrib loader")
    made._apply_migrations = modules(stand, made.executor, [])
    return made._apply()


def applying_migrations(stand, implementation, monkeypatch):
    made = manager(stand, implementation, monkeypatch)
    made._init_state_from_applied_migrations = lambda migrations, module_type: Answer(None)
    return made._apply_migrations(made.app_loader, ModuleTypes.APP)


def registering(stand, implementation, monkeypatch):
    return manager(stand, implementation, monkeypatch)._register_schemas(Executor(stand))


def replaying(stand, implementation, monkeypatch):
    made = manager(stand, implementation, monkeypatch)
    made._applied_migration_files = [Token(number=1, module=None, type=ModuleTypes.APP)]
    return made._init_state_from_applied_migrations([Token(number=1, module=None)], ModuleTypes.APP)


@pytest.mark.parametrize("start, held", cases(
    # The executor is the manager's too, which the coroutine keeps as its argument.
    ("execute", executing, "executor"),
    ("execute in its transaction", executing_in_the_transaction, "executor", "buffered entry"),
    ("_apply", applying_the_app, "core result"),
    ("_apply", applying_a_contrib, "contrib loader iterator", "contrib loader"),
    ("_apply_migrations", applying_migrations, "file", "migration", "operations"),
    ("_register_schemas", registering, "register_schemas method"),
    ("_init_state_from_applied_migrations", replaying, "migration", "state executor"),
))
def test_a_stuck_run_in_a_cycle_through_what_its_body_holds_is_collected_and_closed(start, held, monkeypatch):
    native, python = outcomes(
        start, held, (AsyncScriptMigrationExecutorManager, RENDERED.AsyncScriptMigrationExecutorManager), monkeypatch)
    assert native == python == collected(start)
