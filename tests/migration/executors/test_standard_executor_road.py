"""Both executors end to end against the stand-in: classes stored, versioned, rewritten and deleted."""
import asyncio
import copy
import gc
import warnings
import weakref

import pytest

import kerlox_glue as glue
from kerlox.migration.executors import standard_executor as module
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor
from kerlox.migration.migrations import CreateClass, UpdateClass
from kerlox_data.aliases.using import DEFAULT_DB_ALIAS, LAKEHOUSE_DB_ALIAS
from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.services.table_schema_manager import TableSchemasManager
from kerlox_data.transactions import atomic, current_transaction
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes, Versions

PERSON = {"title": "Person", "meta_class": "ClassObject",
          "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}}
CAR = {"title": "Car", "meta_class": "ClassObject", "properties": {"plate": {"type": "string"}}}
CLASS_OBJECTS = glue.SchemaReference(name="ClassObject", version=Versions.LATEST)
CLASS_METAS = glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST)


def changed(schema, **properties):
    new = copy.deepcopy(schema)
    new["properties"].update(properties)
    return new


def stored(reference, object_id):
    return TableSchemasManager().search_latest_class_object(reference, object_id)


def versions_of(table, object_id):
    return [stored.version for stored in LAKEHOUSE.state.tables[table].versions if stored.object_id == object_id]


def latest(name):
    return HistoricalSchemaVersionManager().get_latest_schema_version(name)


def apply(twin, executor, *operations):
    for operation in operations:
        operation.forward(executor)
    twin.settle(executor.flush_buffer())


def test_created_classes_get_tables_class_objects_metadata_and_models(twin, booted):
    CreateClass("Person", PERSON, SchemaTypes.USER).forward(booted)
    assert [(name, schema.title, kind) for name, schema, kind in booted._buffer] == [
        ("Person", "Person", SchemaTypes.USER)]
    twin.settle(booted.flush_buffer())

    assert booted._buffer == []
    tables = {(alias, name, version) for alias, name, version in LAKEHOUSE.state.table_schemas}
    assert tables == {(LAKEHOUSE_DB_ALIAS, "Object", ""), (LAKEHOUSE_DB_ALIAS, "ClassObject", "$latest"),
                      (LAKEHOUSE_DB_ALIAS, "ClassObjectMeta", "$latest"), (DEFAULT_DB_ALIAS, "Person", "$latest")}
    core = stored(glue.SchemaReference(name="Object", version=""), "ClassObject")
    assert core["title"] == "ClassObject"
    assert set(LAKEHOUSE.state.object_classes) == {"ClassObject", "ClassObjectMeta"}
    person = stored(CLASS_OBJECTS, "Person")
    assert {key: (prop["field_name"], prop["field_id"]) for key, prop in person["properties"].items()} == {
        "name": ("name", "name"), "age": ("age", "age")}
    assert stored(CLASS_METAS, "Person")["class_schema_type"] == "USER"
    assert latest("Person") == person["_metadata"]["object_version"]
    assert list(booted.schemas.get_model("Person").model_fields) == ["name", "age"]


def test_an_unchanged_class_keeps_its_class_object_and_saves_its_metadata_again(twin, booted):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    tables_before = dict(LAKEHOUSE.state.table_schemas)
    apply(twin, booted, UpdateClass("Person", PERSON, PERSON, SchemaTypes.USER))
    assert len(versions_of("ClassObject", "Person")) == 1
    assert len(versions_of("ClassObjectMeta", "Person")) == 2
    assert LAKEHOUSE.state.table_schemas == tables_before


def test_a_changed_class_carries_its_rows_into_its_new_version(twin, booted):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    person = booted.schemas.get_model("Person")
    ada = person(name="Ada", age=36).save()
    person(name="Bob", age=7).save()
    prior = latest("Person")

    new_person = changed(PERSON, age={"type": "string"}, nickname={"type": "string"})
    with atomic():
        transaction = current_transaction()
        apply(twin, booted, UpdateClass("Person", PERSON, new_person, SchemaTypes.USER))

    new = latest("Person")
    assert new != prior and versions_of("ClassObject", "Person")[-1] == new
    rows = booted.schemas.get_model("Person").objects.order_by("name").execute()
    assert [(row.name, row.age, row.nickname) for row in rows] == [("Ada", "36", None), ("Bob", "7", None)]
    metadata = rows[0].get_metadata()
    assert rows[0].object_id == ada.object_id and metadata.prior_version == ada.get_metadata().object_version
    assert metadata.class_version == new and metadata.transaction_id == transaction.id
    # Both references are re-stamped with what the version manager reports for their object ids.
    assert metadata.class_schema_reference.ref.object_version == new
    assert metadata.class_meta_schema_reference.ref.object_version == latest("Person")
    old_rows = TableSchemasManager().fetch_historical_data(glue.SchemaReference(name="Person", version=prior))
    assert list(old_rows) == []


def test_a_failed_flush_keeps_its_buffer_and_its_transaction_undoes_the_writes(twin, booted):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    booted.schemas.get_model("Person")(name="Ada", age=36).save()
    strict_person = {**changed(PERSON, age={"type": "boolean"}), "required": ["age"]}
    CreateClass("Car", CAR, SchemaTypes.USER).forward(booted)
    UpdateClass("Person", PERSON, strict_person, SchemaTypes.USER).forward(booted)
    CreateClass("Bike", {**CAR, "title": "Bike"}, SchemaTypes.USER).forward(booted)
    buffered = list(booted._buffer)

    # The stored age 36 no longer fits a required truth value: the row cannot be rebuilt.
    with pytest.raises(module.ValidationError), atomic():
        twin.settle(booted.flush_buffer())
    assert booted._buffer == buffered
    assert stored(CLASS_OBJECTS, "Car") is None and len(versions_of("ClassObject", "Person")) == 1


class CallersRegistry:
    """The registry a deletion is called with, when it is not the executor's own."""

    def __init__(self, own):
        self.get_model, self.unregistered = own.get_model, []

    def unregister_model(self, name):
        self.unregistered.append(name)


def test_a_deleted_class_loses_its_class_object_and_its_model(twin, booted):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    registry = CallersRegistry(booted.schemas)
    result = booted.delete_class(registry, "Person", SchemaTypes.USER)
    if twin.is_async:  # dropped, as an operation drops it: the next flush completes the deletion
        del result
        assert stored(CLASS_OBJECTS, "Person") is not None and registry.unregistered == []
        twin.settle(booted.flush_buffer())
    assert stored(CLASS_OBJECTS, "Person") is None
    assert registry.unregistered == ["Person"] and booted.schemas.has_model("Person")


@pytest.mark.parametrize("completion", ["awaited", "flush_buffer", "register_schemas"])
def test_an_asynchronous_deletion_runs_once_however_it_completes(async_booted, completion):
    twin, executor = async_booted
    apply(twin, executor, CreateClass("Person", PERSON, SchemaTypes.USER))
    pending = executor.delete_class(executor.schemas, "Person", SchemaTypes.USER)
    asyncio.run(pending if completion == "awaited" else getattr(executor, completion)())
    assert stored(CLASS_OBJECTS, "Person") is None and not executor.schemas.has_model("Person")

    # Created again, the class stays: neither a late await nor a later flush repeats the deletion.
    apply(twin, executor, CreateClass("Person", PERSON, SchemaTypes.USER))
    if completion != "awaited":
        assert asyncio.run(pending) is None
    twin.settle(executor.flush_buffer())
    assert stored(CLASS_OBJECTS, "Person") is not None


def test_type_classes_are_registered_at_once_and_only_object_is_buffered(twin):
    executor = twin.executor()
    executor.create_class(object(), "Money", ObjectSchema(title="Money"), SchemaTypes.TYPE)  # own registry used
    CreateClass("Object", {"title": "Object"}, SchemaTypes.TYPE).forward(executor)
    UpdateClass("Money", {"title": "Money"}, {"title": "Money"}, SchemaTypes.TYPE).forward(executor)

    assert [(name, kind) for name, _, kind in executor._buffer] == [
        ("Object", SchemaTypes.TYPE), ("Money", SchemaTypes.TYPE)]
    registered = {name: executor.schemas.get_version(name) for name in ("Money", "Object")}
    if twin.is_async:
        assert LAKEHOUSE.state.last_versions == {"Money": "", "Object": ""}
        assert registered == {"Money": None, "Object": None}
    else:
        assert LAKEHOUSE.state.last_versions == {}
        assert registered == {"Money": "", "Object": ""}


def test_register_schemas_rebuilds_each_stored_class_at_its_stored_version(twin, booted, monkeypatch):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER), CreateClass("Car", CAR, SchemaTypes.USER))
    apply(twin, booted, UpdateClass("Person", PERSON, changed(PERSON, age={"type": "number"}), SchemaTypes.USER))
    built, contexts = [], []
    to_table = module.object_schema_to_glue_schema
    monkeypatch.setattr(module, "object_schema_to_glue_schema", lambda schema: built.append(to_table(schema)) or built[-1])
    process = twin.executor_class._process_object_schema

    def spy(self, object_schema, class_name, buffer):
        contexts.append([name for name, _, _ in buffer])
        assert all(kind is SchemaTypes.CORE for _, _, kind in buffer) and buffer[-1][1] is object_schema
        return process(self, object_schema, class_name, buffer)
    monkeypatch.setattr(twin.executor_class, "_process_object_schema", spy)
    registered = []
    register_table = booted._table_schemas_manager.register_table
    monkeypatch.setattr(booted._table_schemas_manager, "register_table",
                        lambda schema, using: registered.append((schema, using)) or register_table(schema, using=using))

    assert twin.settle(booted.register_schemas()) is None
    assert [(table.name, table.version) for table in built] == [
        ("ClassObject", latest("ClassObject")), ("ClassObjectMeta", latest("ClassObjectMeta")),
        ("Car", latest("Car")), ("Person", latest("Person"))]
    # Each rebuilt table schema is registered for the lakehouse, in rebuild order.
    assert [(schema, using) for schema, using in registered] == [(table, LAKEHOUSE_DB_ALIAS) for table in built]
    assert contexts[-1] == ["ClassObject", "ClassObjectMeta", "Car", "Person"]
    person_columns = {column.name: column.type for column in built[-1].properties}
    assert person_columns == {"_object_id": str, "_object_version": str, "name": str, "age": float}
    assert booted._buffer == []


def test_register_schemas_looks_up_the_base_classes_at_each_use(twin, booted, monkeypatch):
    seen = []

    class Seen:
        def __init__(self, tag):
            self.tag = tag

        def __getattr__(self, name):
            seen.append((self.tag, name))
            return getattr(BaseClasses, name)

    monkeypatch.setattr(module, "BaseClasses", Seen("first"))
    process = twin.executor_class._process_object_schema

    def patch_then_process(self, *args):
        monkeypatch.setattr(module, "BaseClasses", Seen("patched"))
        return process(self, *args)
    monkeypatch.setattr(twin.executor_class, "_process_object_schema", patch_then_process)
    twin.settle(booted.register_schemas())
    assert seen == [("first", "OBJECT"), ("patched", "CLASS_OBJECT_META")]


class NoDump:
    def model_dump(self):
        return None


class NoDumpLoader:
    def __init__(self, reference):
        pass

    def load_reference(self, using):
        return NoDump()

    async def aload_reference(self, using):
        await asyncio.sleep(0)
        return NoDump()


@pytest.mark.parametrize("empty", ["meta record", "class object"])
def test_a_dump_that_is_no_mapping_fails_as_a_keyword_expansion(twin, booted, monkeypatch, empty):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    if empty == "meta record":
        monkeypatch.setattr(booted.schemas.get_model("ClassObjectMeta"), "model_dump", lambda self: None)
    else:
        monkeypatch.setattr(module, "ReferenceLoader", NoDumpLoader)
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        twin.settle(booted.register_schemas())


def test_a_deletion_voids_what_was_buffered_before_it_for_its_class(twin, booted):
    apply(twin, booted, CreateClass("Person", PERSON, SchemaTypes.USER))
    UpdateClass("Person", PERSON, changed(PERSON, nickname={"type": "string"}), SchemaTypes.USER).forward(booted)
    CreateClass("Car", CAR, SchemaTypes.USER).forward(booted)
    deletion = booted.delete_class(booted.schemas, "Person", SchemaTypes.USER)
    assert [name for name, _, _ in booted._buffer] == ["Car"]  # at the call, also on the asynchronous road
    CreateClass("Person", PERSON, SchemaTypes.USER).forward(booted)  # buffered after it: stays
    del deletion

    twin.settle(booted.flush_buffer())
    assert sorted(stored(CLASS_OBJECTS, "Person")["properties"]) == ["age", "name"]
    assert stored(CLASS_OBJECTS, "Car") is not None and booted.schemas.has_model("Person")


def test_a_deletion_left_for_the_next_flush_is_not_reported_as_never_awaited(async_booted):
    _, executor = async_booted
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        executor.delete_class(executor.schemas, "Person", SchemaTypes.USER)
        gc.collect()
    assert caught == []


def test_executors_in_cycles_through_their_coroutines_are_collected():
    """An executor that keeps a deletion or flush it made: the cycle runs through the coroutine's arguments."""
    alive = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the flushes are never awaited
        for _ in range(50):
            executor = DefaultAsyncMigrationExecutor(object())
            executor.kept = [executor.delete_class(executor.schemas, "Person", SchemaTypes.USER),
                             executor.flush_buffer()]
            alive.append(weakref.ref(executor))
            del executor
        gc.collect()
    assert [ref() for ref in alive] == [None] * 50
