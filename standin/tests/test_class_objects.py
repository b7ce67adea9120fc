"""The class-object road as the standard executor walks it,
replayed compactly against the stand-in: registry, tables, class objects,
class metadata, historical rewrite and the reads of ``register_schemas``."""
import asyncio
import json

import pytest

import kerlox_glue as glue
from kerlox.configs.constants import CORE_SCHEMAS_PATH, TYPE_SCHEMAS_PATH
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.base import BaseMigrationExecutor
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.connections.historical.data_query_transform import METADATA_FIELD
from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager
from kerlox_data.errors import CommandError
from kerlox_data.services.table_schema_manager import AsyncTableSchemasManager, TableSchemasManager
from kerlox_data.utils import object_schema_to_glue_schema
from kerlox_models.classes.glue_utils import model_to_data
from kerlox_models.classes.helpers.reference_loader import ReferenceLoader
from kerlox_models.schemas.manager import BuildSchemasManager
from kerlox_utils.models.data_models.enums import BaseClasses, MetaClasses
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes, Versions


class Executor(BaseMigrationExecutor):
    """Just enough of the standard executor's flush to drive the stand-in."""

    def __init__(self, schemas):
        self.schemas = schemas
        self.tsm = TableSchemasManager()
        super().__init__()

    def create_class(self, schemas, class_name, object_schema, schema_type):
        self.buffer_class_migration(class_name, object_schema, schema_type)

    update_class = create_class

    def delete_class(self, schemas, class_name, schema_type):
        base = self._resolve_base_class_name(class_name, meta_class=MetaClasses.CLASS_OBJECT)
        self.tsm.delete_class_object_schema(schema_reference=glue.SchemaReference(name=base, version=Versions.LATEST),
                                            class_object_id=class_name)
        schemas.unregister_model(class_name)

    def _table(self, schema, version, using=None):
        table = object_schema_to_glue_schema(schema, is_lakehouse_only=True)
        table.version = version
        self.tsm.register_table(table, using=using)

    def _check(self, ref, schema, base_class):
        data = self.tsm.search_latest_class_object(schema_reference=ref, class_object_name=schema.title)
        if not data:
            return "CREATE"
        stored = json.dumps(base_class(**data).model_dump(), default=str, sort_keys=True)
        new = json.dumps(base_class(**schema.model_dump()).model_dump(), default=str, sort_keys=True)
        return "NO_ACTION" if stored == new else "UPDATE"

    def _save(self, ref, base_class, schema, action):
        record = model_to_data(base_class(**schema.model_dump(), _object_id=schema.title))
        save = self.tsm.insert_class_object_schema if action == "CREATE" else self.tsm.update_class_object_schema
        return save(schema_reference=ref, class_object_data=record)

    def flush_buffer(self):
        self.history = []
        for name, schema, stype in self._buffer:
            self.schemas.register_model(class_name=name, object_schema=schema, schema_type=stype,
                                        class_version="" if name == BaseClasses.OBJECT else Versions.LATEST)
        self.schemas.compile_buffered_classes()
        for name, schema, stype in self._buffer:
            for key, prop in (schema.properties or {}).items():
                prop.field_name = prop.field_id = key
            if name == BaseClasses.OBJECT:
                self._table(schema, "", using=LAKEHOUSE_DB_ALIAS)
                continue
            is_co = schema.meta_class == MetaClasses.CLASS_OBJECT
            base_name = self._resolve_base_class_name(name, meta_class=schema.meta_class)
            ref = glue.SchemaReference(name=base_name, version="" if base_name == "Object" else Versions.LATEST)
            base_class = self.schemas.get_model(base_name)
            action = self._check(ref, schema, base_class)
            if is_co and action in ("CREATE", "UPDATE"):
                self._table(schema, Versions.LATEST,
                            using=LAKEHOUSE_DB_ALIAS if schema.title in ("ClassObject", "ClassObjectMeta") else None)
            saved = None
            if action != "NO_ACTION":
                saved = self._save(ref, base_class, schema, action)
                if base_class.__name__ == BaseClasses.OBJECT:
                    HistoricalSchemaVersionManager().register_object_class(saved)
            if base_name == BaseClasses.CLASS_OBJECT:
                meta_ref = glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST)
                meta_class = self.schemas.get_model("ClassObjectMeta")
                meta_action = self._check(meta_ref, schema, meta_class)
                schema.class_schema_type = stype.value
                self._save(meta_ref, meta_class, schema, meta_action)
            if is_co and action == "UPDATE":
                self.history.append((name, saved[METADATA_FIELD]["prior_version"],
                                     saved[METADATA_FIELD]["object_version"]))
        super().flush_buffer()


def core_schemas():
    loaded = {s.title: s for s in BuildSchemasManager.load_schemas_from_path(TYPE_SCHEMAS_PATH)
              + BuildSchemasManager.load_schemas_from_path(CORE_SCHEMAS_PATH)}
    return [("Object", loaded["Object"], SchemaTypes.TYPE), ("ClassObject", loaded["ClassObject"], SchemaTypes.CORE),
            ("ClassObjectMeta", loaded["ClassObjectMeta"], SchemaTypes.CORE)]


PERSON = {"title": "Person", "meta_class": "ClassObject",
          "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}}


@pytest.fixture
def booted():
    executor = Executor(DefaultMigrationSchemas())
    for entry in core_schemas():
        executor.create_class(executor.schemas, *entry)
    executor.create_class(executor.schemas, "Person", ObjectSchema(**PERSON), SchemaTypes.USER)
    executor.flush_buffer()
    return executor


def test_flush_stores_class_objects_and_metadata(booted):
    tsm = TableSchemasManager()
    core = tsm.search_latest_class_object(glue.SchemaReference(name="Object", version=""), "ClassObject")
    assert core["title"] == "ClassObject" and core["properties"]["title"]["type"] == "string"
    person = tsm.search_latest_class_object(glue.SchemaReference(name="ClassObject", version=Versions.LATEST), "Person")
    meta = tsm.search_latest_class_object(glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST),
                                          "Person")
    assert meta["class_schema_type"] == "USER"
    assert meta[METADATA_KEY]["class_meta_schema_reference"]["ref"]["object_version"] == \
        person[METADATA_KEY]["object_version"]
    versions = HistoricalSchemaVersionManager()
    assert versions.get_latest_schema_version("Person") == person[METADATA_KEY]["object_version"]
    assert versions.get_latest_schema_version("ClassObject") == core[METADATA_KEY]["object_version"]
    assert tsm.get_table_schema("Person").name == "Person"
    with pytest.raises(CommandError):  # a second insert of an existing class object is refused
        tsm.insert_class_object_schema(glue.SchemaReference(name="ClassObject", version=Versions.LATEST),
                                       {PRIMARY_PARTITION_KEY: "Person", "title": "Person"})


def test_unchanged_class_is_no_action_and_change_rewrites_history(booted):
    Person = booted.schemas.get_model("Person")
    first = Person(name="Ada", age=36).save()
    Person(name="Bob", age=7).save()
    prior = HistoricalSchemaVersionManager().get_latest_schema_version("Person")
    assert first.get_metadata().class_version == prior

    booted.update_class(booted.schemas, "Person", ObjectSchema(**PERSON), SchemaTypes.USER)
    booted.flush_buffer()
    assert booted.history == []  # NO_ACTION

    changed = json.loads(json.dumps(PERSON))
    changed["properties"]["age"]["type"] = "string"
    booted.update_class(booted.schemas, "Person", ObjectSchema(**changed), SchemaTypes.USER)
    booted.flush_buffer()
    [(name, prior_version, new_version)] = booted.history
    assert (name, prior_version) == ("Person", prior) and new_version != prior

    old_rows = list(TableSchemasManager().fetch_historical_data(glue.SchemaReference(name="Person",
                                                                                      version=prior_version)))
    assert sorted(r["name"] for r in old_rows) == ["Ada", "Bob"] and all(type(r) is dict for r in old_rows)
    NewPerson = booted.schemas.get_model("Person")
    mutations = []
    for row in old_rows:
        record = model_to_data(NewPerson(name=row["name"], age=str(row["age"])))
        record.data[METADATA_KEY] = row[METADATA_KEY]
        record.data[PRIMARY_PARTITION_KEY] = row[PRIMARY_PARTITION_KEY]
        record.data[SECONDARY_PARTITION_KEY] = glue.Version.LATEST
        mutations.append(glue.UpdateData(schema=glue.SchemaReference(name="Person", version=new_version), data=record))
    from kerlox_data.application import DataApplication
    assert DataApplication().operation_manager.perform_data_command_lakehouse(
        command=glue.DataCommand(mutations=mutations)).success
    rows = NewPerson.objects.using(LAKEHOUSE_DB_ALIAS).order_by("name").execute()
    assert [(p.name, p.age) for p in rows] == [("Ada", "36"), ("Bob", "7")]
    assert rows[0].object_id == first.object_id
    assert rows[0].get_metadata().class_version == new_version
    assert rows[0].get_metadata().prior_version == first.get_metadata().object_version
    assert list(TableSchemasManager().fetch_historical_data(glue.SchemaReference(name="Person",
                                                                                  version=prior_version))) == []


def test_register_schemas_reads(booted):
    Object = booted.schemas.get_model("Object")
    records = Object.objects.using(LAKEHOUSE_DB_ALIAS).filter(title__in=["ClassObject", "ClassObjectMeta"]) \
        .order_by("_metadata__updated_at").execute()
    assert [r.title for r in records] == ["ClassObject", "ClassObjectMeta"]
    assert ObjectSchema(**records[0].model_dump()).properties["title"].type == "string"
    metas = booted.schemas.get_model("ClassObjectMeta").objects.using(LAKEHOUSE_DB_ALIAS) \
        .order_by("_metadata__updated_at").execute()
    reference = metas[0].get_metadata().class_meta_schema_reference
    assert reference in {reference}  # hashable
    loaded = ReferenceLoader(reference).load_reference(using=LAKEHOUSE_DB_ALIAS)
    merged = {**metas[0].model_dump(), **loaded.model_dump()}
    schema = ObjectSchema(**merged)
    assert schema.title == "Person" and schema.class_schema_type == "USER" and set(schema.properties) == {"name", "age"}
    assert loaded.get_metadata().object_version == HistoricalSchemaVersionManager().get_latest_schema_version("Person")
    full = booted.generate_full_object_schema("Person", schema, [("Person", schema, SchemaTypes.CORE)])
    assert [(f.field_id, f.is_deleted) for f in full] == [("name", False), ("age", False)]


def test_delete_class_and_async_model_delete(booted):
    booted.delete_class(booted.schemas, "Person", SchemaTypes.USER)
    assert TableSchemasManager().search_latest_class_object(
        glue.SchemaReference(name="ClassObject", version=Versions.LATEST), "Person") is None
    with pytest.raises(LookupError):
        booted.schemas.get_model("Person")

    async def delete_meta():
        meta_model = booted.schemas.get_model("ClassObjectMeta")
        instance = await meta_model.objects.get(_address__object_id="Person",
                                               _address__object_version=Versions.LATEST).aexecute()
        await instance.adelete()
        return await AsyncTableSchemasManager().search_latest_class_object(
            glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST), "Person")

    assert asyncio.run(delete_meta()) is None


def test_full_object_schema_marks_removed_fields():
    executor = Executor(DefaultMigrationSchemas())
    v1 = ObjectSchema(**PERSON)
    v2 = ObjectSchema(title="Person", meta_class="ClassObject", properties={"name": {"type": "text"}})
    fields = executor.generate_full_object_schema("Person", v2, [("Person", v1, SchemaTypes.USER)])
    assert [(f.field_id, f.field_name, f.field_type, f.is_deleted) for f in fields] == [
        ("name", "name", "text", False), ("age", "age", "integer", True)]
