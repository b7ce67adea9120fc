"""The standard executor's two roads, and a framework booted with the core's classes."""
import asyncio
import runpy

import pytest
from roads import settle

from kerlox.configs.constants import CORE_MIGRATIONS_PATH
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor


class Twin:
    """One road of the executor: how its methods' results are settled, and what its services answer."""

    def __init__(self, executor_class):
        self.executor_class = executor_class
        self.is_async = executor_class is DefaultAsyncMigrationExecutor
        self.prefix = "Async" if self.is_async else ""

    def executor(self, schemas=None):
        return self.executor_class(DefaultMigrationSchemas() if schemas is None else schemas)

    def settle(self, value):
        """The result of a method that is a coroutine on the asynchronous road."""
        return settle(value, self.is_async)

    def answer(self, value):
        """What a data-layer service of this road returns: the value, or an awaitable that suspends first."""
        if not self.is_async:
            return value

        async def suspended():
            await asyncio.sleep(0)
            return value
        return suspended()


@pytest.fixture(params=[DefaultMigrationExecutor, DefaultAsyncMigrationExecutor], ids=["sync", "async"])
def twin(request):
    return Twin(request.param)


CORE_MIGRATION = runpy.run_path(str(CORE_MIGRATIONS_PATH / "0001_initial.py"))["Migration"]


def boot(twin):
    """An executor that has stored the core's classes Object, ClassObject and ClassObjectMeta."""
    executor = twin.executor()
    for operation in CORE_MIGRATION.operations:
        operation.forward(executor)
    twin.settle(executor.flush_buffer())
    return executor


@pytest.fixture
def booted(twin):
    return boot(twin)


@pytest.fixture
def async_booted():
    twin = Twin(DefaultAsyncMigrationExecutor)
    return twin, boot(twin)
