"""Each native function is of the kind that Python would write it as, by what its call does: a coroutine function
(its call only binds its arguments and makes the coroutine), a generator function, or a plain function, among them
the plain methods that check their arguments and then return a coroutine. inspect, asyncio and
mock.create_autospec answer for each as for the Python it replaces."""
import asyncio
import importlib
import inspect
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
from unittest import mock

import pytest

import kerlox

# What is not listed is plain.
KINDS = {
    "kerlox.migration.executors.standard_executor": {
        "coroutine": ["DefaultAsyncMigrationExecutor." + name for name in (
            "delete_class", "flush_buffer", "_check_class", "_save_class", "_save_object_class_meta",
            "_create_table", "register_schemas")]},
    "kerlox.migration.script_migration_executor": {
        "coroutine": ["AsyncScriptMigrationExecutorManager." + name for name in (
            "execute", "_apply", "_apply_migrations", "_register_schemas")]},
    "kerlox.migration.script_migration_store": {
        "coroutine": [f"{cls}.{name}" for cls in ("AsyncBaseMigrationStore", "AsyncScriptMigrationStore")
                      for name in ("fetch_migrations", "save_migration", "delete_migration")]
        + ["AsyncScriptMigrationStore._save_historical_data", "AsyncScriptMigrationStore._init_migration_table"]},
    "kerlox.migration.schema_sources": {"generator": ["JsonClassSchemaLoader.iter_app_schemas"]},
}


def native_modules():
    """The import names of the native modules, from their files."""
    root = Path(next(iter(kerlox.__path__)))
    return sorted(".".join(("kerlox", *path.relative_to(root).parent.parts, path.name.split(".")[0]))
                  for suffix in EXTENSION_SUFFIXES for path in root.rglob(f"*{suffix}")
                  if "_native" not in path.parts)


def is_native(value):
    return type(value).__module__ == "kerlox_runtime" and type(value).__name__ == "function"


def native_functions():
    """(module, qualified name, function, class or None) of every native function a native module defines."""
    for name in native_modules():
        module = importlib.import_module(name)
        for value in vars(module).values():
            if is_native(value):
                yield name, value.__qualname__, value, None
            elif isinstance(value, type) and value.__module__ == name:
                for member in vars(value).values():
                    function = getattr(member, "__func__", member)
                    function = getattr(function, "__wrapped__", function)  # under a decorator of the framework
                    if is_native(function):
                        yield name, function.__qualname__, function, value


FUNCTIONS = list(native_functions())


def test_every_listed_function_exists():
    found = {(module, qualname) for module, qualname, _, _ in FUNCTIONS}
    listed = {(module, qualname) for module, kinds in KINDS.items() for names in kinds.values() for qualname in names}
    assert listed <= found and len(native_modules()) > 20


@pytest.mark.parametrize("module, qualname, function, cls", FUNCTIONS, ids=[f"{m}:{q}" for m, q, _, _ in FUNCTIONS])
def test_each_function_is_of_its_kind_to_python_tools(module, qualname, function, cls):
    kind = next((kind for kind, names in KINDS.get(module, {}).items() if qualname in names), "plain")
    flags = function.__code__.co_flags
    assert (inspect.iscoroutinefunction(function), asyncio.iscoroutinefunction(function),
            bool(flags & inspect.CO_COROUTINE)) == (kind == "coroutine",) * 3
    assert (inspect.isgeneratorfunction(function), bool(flags & inspect.CO_GENERATOR)) == (kind == "generator",) * 2
    if cls is not None and function.__name__ in vars(cls) and not function.__name__.startswith("__"):
        specced = getattr(mock.create_autospec(cls, instance=True), function.__name__)
        assert isinstance(specced, mock.AsyncMock) == (kind == "coroutine")
