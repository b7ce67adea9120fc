"""The migration modules refuse a wrong call in the words of a Python function of the same signature and name."""
import inspect

import pytest
from call_errors import assert_refused_as_python_refuses

from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migrations import CreateClass, MigrateData
from kerlox.migration.schema_sources import JsonClassSchemaLoader
from kerlox.migration.script_migration_executor import (
    AsyncScriptMigrationExecutorManager, ScriptMigrationExecutorManager)
from kerlox.migration.script_migration_store import AsyncScriptMigrationStore, ScriptMigrationStore
from kerlox.mixins.class_version_registry_mixin import ClassVersionRegistryMixin

FUNCTIONS = {
    "run with keyword-only flags": (ScriptMigrationExecutorManager, "execute"),
    "async twin's coroutine method": (AsyncScriptMigrationExecutorManager, "_apply_migrations"),
    "run manager's static method": (ScriptMigrationExecutorManager, "get_migration_class"),
    "run manager's constructor": (AsyncScriptMigrationExecutorManager, "__init__"),
    "store's coroutine method": (AsyncScriptMigrationStore, "save_migration"),
    "store's class method": (ScriptMigrationStore, "_build_migration_metadata"),
    "executor step with a default": (DefaultMigrationExecutor, "_create_table"),
    "async executor's deletion": (DefaultAsyncMigrationExecutor, "delete_class"),
    "loader": (MigrationFilesLoader, "__init__"),
    "schema loader": (JsonClassSchemaLoader, "__init__"),
    "operation": (CreateClass, "__init__"),
    "data migration's static method": (MigrateData, "noop"),
    "mixin's static method": (ClassVersionRegistryMixin, "_register_internal_classes"),
}


@pytest.mark.parametrize("cls, name", FUNCTIONS.values(), ids=FUNCTIONS)
def test_a_wrong_call_is_refused_as_python_refuses_it(cls, name):
    found = inspect.getattr_static(cls, name)
    assert_refused_as_python_refuses(getattr(found, "__func__", found))  # the function a decorator wraps

