"""A module's namespace: its own builtins, imports through its builtins' `__import__`, lookup caches of its own."""
import asyncio
import builtins
import subprocess
import sys
from pathlib import Path

import pytest

import kerlox.migration.script_migration_store
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox.migration.migration_records import MigrationFile, ModuleTypes
from kerlox.migration.script_migration_executor import (
    AsyncScriptMigrationExecutorManager, ScriptMigrationExecutorManager)


def test_start_up_imports_go_through_the_builtins_import():
    """The module is made again once what it imports is loaded, so that only its own imports can be refused."""
    script = """
import builtins, sys
import kerlox.migration.script_migration_store
del sys.modules["kerlox.migration.script_migration_store"]
real = builtins.__import__

def refusing(name, globals=None, locals=None, fromlist=(), level=0):
    if name in REFUSED:
        raise ImportError(f"{name} is refused")
    return real(name, globals, locals, fromlist, level)

builtins.__import__ = refusing
try:
    import kerlox.migration.script_migration_store
except ImportError as error:
    print(error)
"""
    # `import json`, `from abc import ...` and `import kerlox_glue as glue`, each in its turn.
    for refused in ("json", "abc", "kerlox_glue"):
        child = script.replace("REFUSED", repr({refused}))
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True)
        assert done.stdout.splitlines() == [f"{refused} is refused"]


@pytest.fixture
def refused(monkeypatch):
    """The builtins' `__import__` refuses the data application from now on."""
    real = builtins.__import__

    def refusing(name, *args, **keywords):
        if name == "kerlox_data.application":
            raise ImportError("the data application is refused")
        return real(name, *args, **keywords)

    monkeypatch.setattr(builtins, "__import__", refusing)


@pytest.mark.parametrize("executor_class", [DefaultMigrationExecutor, DefaultAsyncMigrationExecutor])
@pytest.mark.parametrize("step", [
    lambda executor: executor._create_table(None, "", None),
    lambda executor: executor._migrate_historical_data(executor.schemas, "Shed", "v1", "v2"),
], ids=["table creation", "historical rewrite"])
def test_imports_made_at_a_call_go_through_the_builtins_import(refused, executor_class, step):
    executor = executor_class(DefaultMigrationSchemas())
    with pytest.raises(ImportError, match="the data application is refused"):
        result = step(executor)
        if asyncio.iscoroutine(result):
            asyncio.run(result)


@pytest.mark.parametrize("manager", [ScriptMigrationExecutorManager, AsyncScriptMigrationExecutorManager])
@pytest.mark.parametrize("caller_builtins", [{}, {"compile": compile, "eval": eval}], ids=["none", "some"])
def test_a_method_called_from_code_with_other_builtins_uses_its_module_builtins(tmp_path, manager, caller_builtins):
    """Neither the module's own lookups nor the migration script it runs see the caller's builtins."""
    path = tmp_path / "0001_sized.py"
    path.write_text("class Migration:\n    operations = [len('ab'), min(3, 4)]\n")
    file = MigrationFile(path=path, type=ModuleTypes.APP, number=1)
    namespace = {"__builtins__": caller_builtins, "manager": manager, "file": file}
    exec("found = manager.get_migration_class(file)", namespace)
    assert namespace["found"].operations == [2, 3]
    assert manager.get_migration_class(file).operations == [2, 3]  # and later calls are as before


def test_lookup_caches_are_each_modules_own():
    """No lookup cache is a symbol that the loader unifies across modules, where they would evict each other."""
    root = Path(kerlox.migration.script_migration_store.__file__).parents[1]
    libraries = sorted(root.rglob("*.so"))
    assert libraries
    shared = []
    for library in libraries:
        listed = subprocess.run(["nm", "-DC", "--defined-only", str(library)], capture_output=True, text=True,
                                check=True).stdout
        shared += [f"{library.name}: {line}" for line in listed.splitlines() if " u kx::" in line]
    assert shared == []


def test_a_dropped_module_is_freed_as_a_python_module_is():
    """Its functions hold its globals where the collector sees them, and its namespace owns nothing, so a module
    dropped from the interpreter and from its package goes with its classes. Run apart: the modules are made anew."""
    script = """
import gc, importlib, sys, types, weakref
names = sys.argv[1:]
kept = []
for name in names:
    module = importlib.import_module(name)
    classes = [c for c in vars(module).values() if isinstance(c, type) and c.__module__ == name]
    kept += [weakref.ref(module)] + [weakref.ref(c) for c in classes]
    parent, _, leaf = name.rpartition(".")
    delattr(sys.modules[parent], leaf)
    del sys.modules[name], module, classes
python = types.ModuleType("python_module")
exec("class Kept:\\n    def method(self):\\n        return Kept", vars(python))
kept.append(weakref.ref(python))
del python
gc.collect()
print(sum(ref() is not None for ref in kept), len(kept))
"""
    names = ["kerlox.migration.migration_records", "kerlox.migration.script_migration_executor",
             "kerlox.migration.executors.standard_executor", "kerlox.migration.schema_sources",
             "kerlox.cloud.services.actions.launch_deploy"]
    done = subprocess.run([sys.executable, "-c", script, *names], capture_output=True, text=True, check=True)
    alive, watched = map(int, done.stdout.split())
    assert (alive, watched > len(names) + 1) == (0, True)
