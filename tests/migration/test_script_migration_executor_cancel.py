"""An asynchronous run started in an outside library's task group is cancelled by its cancel scope, and rolled
back by its transaction, as the module's plain-Python rendering is."""
import copy
import importlib.util
import time
from pathlib import Path

import anyio
import pytest

from kerlox.configs.main import settings
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import ModuleTypes
from kerlox.migration.script_migration_executor import AsyncScriptMigrationExecutorManager
from kerlox.migration.script_migration_store import AsyncScriptMigrationStore
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.transactions import current_transaction

ROOT = Path(__file__).resolve().parents[2]
GARAGE = ROOT / "example" / "garage"
SAVE_TAKES = 0.5  # long beside the cancel scope's deadline; a run that is not cancelled takes a few of these


def plain_python_rendering():
    path = ROOT / "bench" / "python" / "script_migration_executor.py"
    found = importlib.util.spec_from_file_location("rendered_script_migration_executor_for_cancel", path)
    rendered = importlib.util.module_from_spec(found)
    found.loader.exec_module(rendered)
    return rendered.AsyncScriptMigrationExecutorManager


class SlowStore(AsyncScriptMigrationStore):
    """The store, each save of which really waits a while on the event loop first."""

    async def save_migration(self, migration):
        await anyio.sleep(SAVE_TAKES)
        return await super().save_migration(migration)


@pytest.fixture(params=[AsyncScriptMigrationExecutorManager, plain_python_rendering()], ids=["native", "python"])
def run(request):
    """A run of the garage application on the lakehouse, its store set up, and the lakehouse as it was before."""
    with settings.override(CONTRIBS=[], APP_PATH=GARAGE, MIGRATIONS_DIRECTORY_NAME="migrations"):
        store = SlowStore()
        anyio.run(store._init_migration_table)
        manager = request.param(MigrationFilesLoader(GARAGE / "migrations", ModuleTypes.APP),
                                DefaultAsyncMigrationExecutor(DefaultMigrationSchemas()), store)
        yield manager, copy.deepcopy(LAKEHOUSE.state)


async def fail_soon():
    await anyio.sleep(0.05)
    raise LookupError("a sibling failed")


async def in_group_timing_out(manager):
    with anyio.move_on_after(0.05):
        async with anyio.create_task_group() as group:
            group.start_soon(manager.execute)


async def beside_a_failing_sibling(manager):
    with pytest.raises(LookupError, match="a sibling failed"):
        async with anyio.create_task_group() as group:
            group.start_soon(manager.execute)
            group.start_soon(fail_soon)


@pytest.mark.parametrize("group", [in_group_timing_out, beside_a_failing_sibling])
def test_a_cancelled_run_is_rolled_back(run, group):
    manager, before = run
    started = time.monotonic()
    anyio.run(group, manager)
    assert time.monotonic() - started < SAVE_TAKES
    assert LAKEHOUSE.state == before and current_transaction() is None
