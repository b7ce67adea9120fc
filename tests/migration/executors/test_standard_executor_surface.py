"""What the module and its two classes offer: names, construction, argument checks and coroutine entries."""
import asyncio
import gc
import weakref
from types import SimpleNamespace

import pytest

from kerlox.migration.executors import standard_executor as module
from kerlox.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS
from kerlox_models.classes.model import Model
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes

METHODS = ["__init__", "create_class", "update_class", "delete_class", "flush_buffer", "_check_class", "_save_class",
           "_save_object_class_meta", "_create_table", "_migrate_historical_data", "_clean_data",
           "_process_object_schema", "register_schemas"]
PLAIN_ON_BOTH_ROADS = {"__init__", "create_class", "update_class", "_clean_data", "_process_object_schema"}
# A plain method on the asynchronous road too, which checks its arguments and then returns a coroutine.
RETURNS_A_COROUTINE = {"_migrate_historical_data"}


def test_the_module_binds_its_imports_and_then_the_two_classes():
    names = [name for name in vars(module) if not name.startswith("__")]
    assert names == [
        "json", "Any", "glue", "METADATA_KEY", "PRIMARY_PARTITION_KEY", "SECONDARY_PARTITION_KEY", "METADATA_FIELD",
        "AsyncHistoricalSchemaVersionManager", "HistoricalSchemaVersionManager", "AsyncTableSchemasManager",
        "TableSchemasManager", "KerloxAsyncTransactionManager", "KerloxTransactionManager",
        "object_schema_to_glue_schema", "model_to_data", "ReferenceLoader", "Model", "LAKEHOUSE_DB_ALIAS",
        "BaseClasses", "MetaClasses", "ObjectSchema", "PropertyData", "SchemaTypes", "Versions", "TypeAdapter",
        "ValidationError", "MigrationsError", "BaseMigrationSchemas", "Action", "AsyncBaseMigrationExecutor",
        "BaseMigrationExecutor", "DefaultMigrationExecutor", "DefaultAsyncMigrationExecutor"]
    assert DefaultMigrationExecutor.__bases__ == (BaseMigrationExecutor,)
    assert DefaultAsyncMigrationExecutor.__bases__ == (AsyncBaseMigrationExecutor,)


@pytest.mark.parametrize("executor_class", [DefaultMigrationExecutor, DefaultAsyncMigrationExecutor])
def test_each_class_defines_its_thirteen_methods_with_the_coroutines_of_its_road(executor_class):
    is_async = executor_class is DefaultAsyncMigrationExecutor
    own = [name for name, value in vars(executor_class).items() if callable(value)]
    assert own == METHODS
    coroutines = {name for name in METHODS if asyncio.iscoroutinefunction(getattr(executor_class, name))}
    assert coroutines == (set(METHODS) - PLAIN_ON_BOTH_ROADS - RETURNS_A_COROUTINE if is_async else set())
    schema_type = executor_class._save_object_class_meta.__annotations__["schema_type"]
    assert schema_type == ("SchemaTypes" if is_async else "str")


def test_construction_keeps_the_registry_and_builds_one_manager_before_the_base_runs(twin, monkeypatch):
    built, seen_by_base = [], []
    monkeypatch.setattr(module, f"{twin.prefix}TableSchemasManager", lambda: built.append(object()) or built[-1])
    base_init = BaseMigrationExecutor.__mro__[1].__init__

    def spy(self):
        seen_by_base.append((self.schemas, self._table_schemas_manager))
        base_init(self)
    monkeypatch.setattr(BaseMigrationExecutor.__mro__[1], "__init__", spy)

    registry = object()
    executor = twin.executor_class(schemas=registry)
    assert executor.schemas is registry and executor._table_schemas_manager is built[0] and len(built) == 1
    assert seen_by_base == [(registry, built[0])] and executor._buffer == []


class Text(str):
    pass


class Row(dict):
    pass


TEXT_BAD, DICT_BAD, LIST_BAD = [Text("Car"), SchemaTypes.USER, None], [Row(), None], [("a",), None]
SCHEMA = ObjectSchema(title="Car")
CHECKED = [  # method, arguments with the bad value in place, the argument named, the bad values
    ("create_class", lambda bad: (None, bad, SCHEMA, SchemaTypes.USER), "class_name", "str", TEXT_BAD),
    ("update_class", lambda bad: (None, bad, SCHEMA, SchemaTypes.USER), "class_name", "str", TEXT_BAD),
    ("delete_class", lambda bad: (None, bad, SchemaTypes.USER), "class_name", "str", TEXT_BAD),
    ("_migrate_historical_data", lambda bad: (None, bad, "v1", "v2"), "class_name", "str", TEXT_BAD),
    ("_migrate_historical_data", lambda bad: (None, "Car", bad, "v2"), "prior_version", "str", TEXT_BAD),
    ("_migrate_historical_data", lambda bad: (None, "Car", "v1", bad), "new_version", "str", TEXT_BAD),
    ("_migrate_historical_data", lambda bad: (None, bad, bad, "v2"), "class_name", "str", TEXT_BAD),
    ("_clean_data", lambda bad: (Model, bad), "data", "dict", DICT_BAD),
    ("_process_object_schema", lambda bad: (SCHEMA, bad, []), "class_name", "str", TEXT_BAD),
    ("_process_object_schema", lambda bad: (SCHEMA, "Car", bad), "buffer", "list", LIST_BAD),
    ("_process_object_schema", lambda bad: (SCHEMA, bad, bad), "class_name", "str", [None]),
]


@pytest.mark.parametrize("method, arguments, name, expected, bad_values", CHECKED,
                         ids=[f"{row[0]}-{row[2]}" for row in CHECKED])
def test_declared_texts_mappings_and_lists_must_be_exactly_of_their_type(twin, method, arguments, name, expected,
                                                                         bad_values):
    executor = twin.executor()
    for bad in bad_values:
        message = f"Argument '{name}' has incorrect type (expected {expected}, got {type(bad).__name__})"
        with pytest.raises(TypeError) as caught:
            getattr(executor, method)(*arguments(bad))
        assert str(caught.value) == message
    assert executor._buffer == [] and getattr(executor, "_pending_deletions", []) == []


def test_the_synchronous_metadata_step_insists_on_a_text_schema_type():
    # The asynchronous step takes the member itself (its flush passes it so).
    with pytest.raises(TypeError) as caught:
        DefaultMigrationExecutor(None)._save_object_class_meta(Model, SCHEMA, SchemaTypes.USER)
    assert str(caught.value) == "Argument 'schema_type' has incorrect type (expected str, got SchemaTypes)"


# `{cls}` stands for the executor's class; the flush keeps the bounds wording of its count error.
@pytest.mark.parametrize("call, message", [
    (lambda e: e._check_class(1, 2), "{cls}._check_class() missing 1 required positional argument: 'base_class'"),
    (lambda e: e._create_table(1), "{cls}._create_table() missing 1 required positional argument: 'class_version'"),
    (lambda e: e._create_table(1, 2, 3, 4),
     "{cls}._create_table() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda e: e.register_schemas(1), "{cls}.register_schemas() takes 1 positional argument but 2 were given"),
    (lambda e: e.flush_buffer(1), "flush_buffer() takes exactly 1 positional argument (2 given)"),
    (lambda e: e._check_class(1, 2, base=3), "{cls}._check_class() got an unexpected keyword argument 'base'"),
])
def test_a_wrong_call_fails_at_once_with_the_interpreters_text(twin, call, message):
    with pytest.raises(TypeError) as caught:
        call(twin.executor())
    assert str(caught.value) == message.format(cls=twin.executor_class.__name__)


class Untouchable:
    """A data-layer service that must not be reached."""

    def __getattr__(self, name):
        raise AssertionError(f"reached {name}")


def test_asynchronous_steps_do_nothing_until_awaited(monkeypatch):
    executor = DefaultAsyncMigrationExecutor(Untouchable())
    executor._table_schemas_manager = Untouchable()
    monkeypatch.setattr(module, "glue", Untouchable())
    calls = {"_check_class": lambda: executor._check_class(None, SCHEMA, Model),
             "_save_class": lambda: executor._save_class(None, Model, SCHEMA, "CREATE"),
             "_save_object_class_meta": lambda: executor._save_object_class_meta(Model, SCHEMA, SchemaTypes.USER),
             "_create_table": lambda: executor._create_table(SCHEMA, ""),
             "_migrate_historical_data": lambda: executor._migrate_historical_data(None, "Object", "v1", "v2"),
             "flush_buffer": lambda: executor.flush_buffer(),
             "register_schemas": lambda: executor.register_schemas()}
    for name, call in calls.items():
        coroutine = call()
        assert (coroutine.__name__, coroutine.__qualname__) == (name, f"DefaultAsyncMigrationExecutor.{name}")
        coroutine.close()
    assert SCHEMA.class_schema_type is None


class Schema:
    def __init__(self, title):
        self.title = title


def test_a_pending_coroutine_holds_its_arguments_until_it_has_run(monkeypatch):
    monkeypatch.setattr(module, "object_schema_to_glue_schema",
                        lambda schema, **_: SimpleNamespace(version=None, title=schema.title))
    registered = []

    async def register_table(table, using):
        await asyncio.sleep(0)
        registered.append((table.title, table.version, using))
    executor = DefaultAsyncMigrationExecutor(None)
    executor._table_schemas_manager = SimpleNamespace(register_table=register_table)
    schema = Schema("Car")
    held = weakref.ref(schema)
    pending = executor._create_table(schema, "v1", using=LAKEHOUSE_DB_ALIAS)
    del schema
    gc.collect()
    assert held() is not None  # only the coroutine refers to it now
    asyncio.run(pending)
    assert registered == [("Car", "v1", LAKEHOUSE_DB_ALIAS)]
    del pending
    gc.collect()
    assert held() is None
