"""The asynchronous executor's runs, stuck in the data layer and in a cycle through what their bodies hold, are
collected and closed, as the same steps written as `async def` are."""
import pytest
from cycles import Answer, Row, Token, cases, collected, outcomes

import kerlox_data.application
import kerlox_glue as glue
from kerlox.migration.executors import standard_executor as module
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor
from kerlox.migration.migration_records import Action
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY
from kerlox_utils.models.data_models.enums import MetaClasses
from kerlox_utils.models.enums import SchemaTypes, Versions


class PythonExecutor(DefaultAsyncMigrationExecutor):
    """The reference: each step as `async def`, keeping across its awaits what the native body keeps (the steps
    that keep nothing across an await are left out)."""

    async def flush_buffer(self):
        while getattr(self, "_pending_deletions", None):
            await delete_stored_model(self, self._pending_deletions.pop(0))
        for entry in self._buffer:
            await flush_entry(self, entry)

    async def _check_class(self, schema_reference, object_schema, base_class):
        return await self._table_schemas_manager.search_latest_class_object(
            schema_reference=schema_reference, class_object_name=object_schema.title)

    async def _save_class(self, schema_reference, base_class, object_schema, action):
        class_object = base_class(**object_schema.model_dump(), _object_id=object_schema.title)
        class_object_data = module.model_to_data(class_object)
        return await self._table_schemas_manager.insert_class_object_schema(
            schema_reference=schema_reference, class_object_data=class_object_data)

    async def _save_object_class_meta(self, base_class, object_schema, schema_type):
        schema_reference = glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST)
        action = await self._check_class(schema_reference, object_schema, base_class)
        await self._save_class(schema_reference, base_class, object_schema, action)

    async def _create_table(self, object_schema, class_version, using=None):
        application = kerlox_data.application.AsyncDataApplication
        is_lakehouse_only = using == LAKEHOUSE_DB_ALIAS or application().is_lakehouse_only
        schema = module.object_schema_to_glue_schema(object_schema, is_lakehouse_only=is_lakehouse_only)
        schema.version = class_version
        await self._table_schemas_manager.register_table(schema, using=using)

    async def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
        version_manager = module.AsyncHistoricalSchemaVersionManager()
        operation_manager = kerlox_data.application.AsyncDataApplication().operation_manager
        migrated_class = schemas.get_model(class_name)
        mutations = []
        rows = self._table_schemas_manager.fetch_historical_data(glue.SchemaReference(name=class_name))
        async for old_data in rows:
            mutations.append(await rewrite_row(self, version_manager, migrated_class, old_data))
        await operation_manager.perform_data_command_lakehouse(command=glue.DataCommand(mutations=mutations))

    async def register_schemas(self):
        buffer = []
        object_model = self.schemas.get_model("Object")
        query = object_model.objects.using(LAKEHOUSE_DB_ALIAS).filter(title__in=["ClassObject", "ClassObjectMeta"])
        query = query.order_by("_metadata__updated_at")
        records = await query.aexecute()
        for record in records:
            await rebuild(self, buffer, record.model_dump(), record)
        meta_model = self.schemas.get_model("ClassObjectMeta")
        loaded_references = set()
        meta_records = await meta_model.objects.using(LAKEHOUSE_DB_ALIAS).order_by("_metadata__updated_at").aexecute()
        for meta_record in meta_records:
            reference = meta_record.get_metadata().class_meta_schema_reference
            if reference in loaded_references or reference is None:
                continue
            loaded_references.add(reference)
            class_object = await module.ReferenceLoader(reference).aload_reference(using=LAKEHOUSE_DB_ALIAS)
            merged = meta_record.model_dump()
            merged.update(class_object.model_dump())
            await rebuild(self, buffer, merged, class_object)

    def delete_class(self, schemas, class_name, schema_type):
        request = (schemas, class_name)
        self._pending_deletions = getattr(self, "_pending_deletions", None) or []
        self._pending_deletions.append(request)
        return delete_once(self, request)


async def flush_entry(executor, entry):
    class_name, object_schema, schema_type = entry
    base_class_name = executor._resolve_base_class_name(class_name, meta_class=object_schema.meta_class)
    base_class = executor.schemas.get_model(base_class_name)
    await executor._check_class(schema_reference=glue.SchemaReference(name=base_class_name),
                                object_schema=object_schema, base_class=base_class)


async def rewrite_row(executor, version_manager, migrated_class, old_data):
    model_data = module.model_to_data(migrated_class(**executor._clean_data(migrated_class, old_data)))
    model_data.data[METADATA_KEY] = old_data[METADATA_KEY]
    await restamp_reference(version_manager, model_data.data[METADATA_KEY]["class_schema_reference"])
    return model_data


async def restamp_reference(version_manager, reference):
    ref = reference["ref"]
    ref["class_version"] = await version_manager.get_latest_schema_version(ref["class_name"])


async def rebuild(executor, buffer, dump, versioned):
    object_schema = module.ObjectSchema(**dump)
    buffer.append((object_schema.title, object_schema, SchemaTypes.CORE))
    processed = executor._process_object_schema(object_schema, object_schema.title, buffer)
    table_schema = module.object_schema_to_glue_schema(processed)
    table_schema.version = versioned.get_metadata().object_version
    await executor._table_schemas_manager.register_table(table_schema, using=LAKEHOUSE_DB_ALIAS)


async def delete_once(executor, request):
    executor._pending_deletions.remove(request)
    await delete_stored_model(executor, request)


async def delete_stored_model(executor, request):
    schemas, class_name = request
    base_model = schemas.get_model(executor._resolve_base_class_name(class_name, meta_class=MetaClasses.CLASS_OBJECT))
    query = base_model.objects.get(_address__object_id=class_name, _address__object_version=Versions.LATEST)
    class_object = await query.aexecute()
    await class_object.adelete()


# ---- stand-ins: each hands a fresh object that only the body taking it refers to ----------------------

class Objects:
    """`Model.objects`: a fresh query at each read; a narrowing gives the query back."""

    def __get__(self, instance, model):
        return model.stand.hand("query", Query(model))


class Query:
    def __init__(self, model):
        self.model = model

    def using(self, alias):
        return self

    def filter(self, **conditions):
        return self

    def order_by(self, *fields):
        return self

    def get(self, **conditions):
        return self

    def aexecute(self):
        return self.model.registry.answer()


class Model:
    """A model class; its instances are the class objects a step makes."""

    objects = Objects()

    def __init__(self, **fields):
        self.stand.hand("class object", self)


class Registry:
    """The run's model registry: each class it gives is fresh; its queries give `answers` in turn, then get
    stuck."""

    def __init__(self, stand, *answers):
        self.stand, self.answers = stand, list(answers)

    def get_model(self, name):
        return self.stand.hand("model class", type(name, (Model,), {"stand": self.stand, "registry": self}))

    def answer(self):
        return Answer(self.answers.pop(0)(self.stand)) if self.answers else self.stand.stuck

    def register_model(self, **entry):
        pass

    def compile_buffered_classes(self):
        pass


class Tables:
    """The table schemas manager: a step gets stuck; the historical rows are read through fresh objects."""

    def __init__(self, stand, rows=None):
        self.stand, self.rows = stand, rows

    def register_table(self, schema, using):
        return self.stand.stuck

    def search_latest_class_object(self, schema_reference, class_object_name):
        return self.stand.stuck

    def insert_class_object_schema(self, schema_reference, class_object_data):
        return self.stand.stuck

    def fetch_historical_data(self, schema_reference):
        return self.stand.hand("rows", Rows(self.stand, self.rows))


class Rows:
    """Historical rows, read asynchronously: `rows` answered one by one, then stuck."""

    def __init__(self, stand, rows):
        self.stand, self.rows = stand, rows or []

    def __aiter__(self):
        return self.stand.hand("row iterator", RowIterator(self.stand, self.rows))


class RowIterator:
    def __init__(self, stand, rows):
        self.stand, self.rows = stand, rows

    def __anext__(self):
        return Answer(self.stand.hand("row", self.rows.pop(0))) if self.rows else self.stand.stuck


class Entry(list):
    """A buffered (class name, object schema, schema type), which can be watched."""


class Buffer:
    """A buffer read through a fresh iterator, which makes each entry afresh."""

    def __init__(self, stand):
        self.stand = stand

    def __iter__(self):
        return self.stand.hand("buffer iterator", BufferIterator(self.stand))


class BufferIterator:
    def __init__(self, stand):
        self.stand, self.names = stand, ["Person"]

    def __next__(self):
        if not self.names:
            raise StopIteration
        name = self.names.pop(0)
        schema = Token(title=name, meta_class=None, properties=None)
        return self.stand.hand("entry", Entry([name, schema, SchemaTypes.USER]))


class Loader:
    """The reference loader: it loads a fresh class object."""

    def __init__(self, stand, reference):
        self.stand = stand

    def aload_reference(self, using):
        return Answer(self.stand.hand("loaded class object", stored(title="Person")))


def stored(**dump):
    """A stored record, as a query or the reference loader gives it."""
    return Token(model_dump=lambda: dict(dump), get_metadata=lambda: Token(object_version="v1"))


class VersionManager:
    """The version manager: a lookup gets stuck."""

    def __init__(self, stand):
        self.stand = stand

    def get_latest_schema_version(self, name):
        return self.stand.stuck


def executor(stand, implementation, monkeypatch, answers=(), rows=None):
    made = implementation(Registry(stand, *answers))
    made._table_schemas_manager = Tables(stand, rows)
    monkeypatch.setattr(module, "model_to_data",
                        lambda model: stand.hand("class object data", Token(data={})))
    monkeypatch.setattr(module, "object_schema_to_glue_schema",
                        lambda schema, **options: stand.hand("table schema", Token()))
    monkeypatch.setattr(module, "AsyncHistoricalSchemaVersionManager",
                        lambda: stand.hand("version manager", VersionManager(stand)))
    monkeypatch.setattr(module, "ReferenceLoader", lambda reference: Loader(stand, reference))
    monkeypatch.setattr(kerlox_data.application, "AsyncDataApplication", lambda: Token(
        is_lakehouse_only=stand.hand("lakehouse-only setting", Token()),
        operation_manager=stand.hand("operation manager", Token())))
    return made


# ---- scenarios: the run of one method, up to where it gets stuck for good -------------------------------

def flushing_the_buffer(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch)
    made._buffer = Buffer(stand)
    made._check_class = lambda schema_reference, object_schema, base_class: stand.stuck
    return made.flush_buffer()


def flushing_a_deletion(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch)
    made.delete_class(stand.hand("deletion registry", Registry(stand)), "Person", SchemaTypes.USER).close()
    return made.flush_buffer()


def checking(stand, implementation, monkeypatch):
    model_class = stand.hand("base class", type("Object", (Model,), {"stand": stand}))
    return executor(stand, implementation, monkeypatch)._check_class(
        glue.SchemaReference(name="Object"), Token(title="Person"), model_class)


def saving(stand, implementation, monkeypatch):
    model_class = type("Object", (Model,), {"stand": stand})
    return executor(stand, implementation, monkeypatch)._save_class(
        glue.SchemaReference(name="Object"), model_class, Token(title="Person", model_dump=dict), Action.CREATE)


def saving_meta(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch)
    made._check_class = lambda reference, schema, base_class: Answer(stand.hand("action", Token()))

    def save_class(reference, base_class, schema, action):
        stand.hand("schema reference", reference)
        return stand.stuck
    made._save_class = save_class
    return made._save_object_class_meta(Model, Token(title="Person"), SchemaTypes.USER)


def creating_a_table(stand, implementation, monkeypatch):
    return executor(stand, implementation, monkeypatch)._create_table(Token(title="Person"), "v2", None)


def migrating_rows(stand, implementation, monkeypatch):
    return executor(stand, implementation, monkeypatch)._migrate_historical_data(Registry(stand), "Person", "v1", "v2")


def restamping_a_row(stand, implementation, monkeypatch):
    reference = {"ref": {"class_name": "Person", "object_id": "Person"}}
    row = Row({METADATA_KEY: {"class_schema_reference": reference}, PRIMARY_PARTITION_KEY: "ada"})
    made = executor(stand, implementation, monkeypatch, rows=[row])
    made._clean_data = lambda model_class, data: {}
    return made._migrate_historical_data(Registry(stand), "Person", "v1", "v2")


def registering(stand, implementation, monkeypatch):
    return executor(stand, implementation, monkeypatch).register_schemas()


def rebuilding(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch,
                    answers=[lambda stand: [stand.hand("record", stored(title="ClassObject"))]])
    made._process_object_schema = lambda object_schema, class_name, buffer: Token()
    return made.register_schemas()


def loading_a_class(stand, implementation, monkeypatch):
    meta_record = Token(model_dump=dict, get_metadata=lambda: Token(
        class_meta_schema_reference=stand.hand("meta reference", Token())))
    made = executor(stand, implementation, monkeypatch, answers=[lambda stand: [], lambda stand: [meta_record]])
    made._process_object_schema = lambda object_schema, class_name, buffer: Token()
    return made.register_schemas()


def deleting(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch)
    return made.delete_class(made.schemas, "Person", SchemaTypes.USER)


def deleting_a_loaded_class(stand, implementation, monkeypatch):
    made = executor(stand, implementation, monkeypatch, answers=[
        lambda stand: stand.hand("loaded class object", Token(adelete=lambda: stand.stuck))])
    return made.delete_class(made.schemas, "Person", SchemaTypes.USER)


@pytest.mark.parametrize("start, held", cases(
    ("flush_buffer", flushing_the_buffer, "buffer iterator", "entry", "model class"),
    ("flush_buffer running a deletion", flushing_a_deletion, "deletion registry", "model class", "query"),
    # Its one await holds nothing of its own: only the arguments, which the coroutine keeps.
    ("_check_class", checking, "base class"),
    ("_save_class", saving, "class object", "class object data"),
    ("_save_object_class_meta", saving_meta, "schema reference", "action"),
    ("_create_table", creating_a_table, "lakehouse-only setting", "table schema"),
    ("_migrate_historical_data", migrating_rows,
     "row iterator", "rows", "version manager", "operation manager", "model class"),
    ("_migrate_historical_data restamping a row", restamping_a_row, "row", "class object data"),
    ("register_schemas", registering, "model class", "query"),
    ("register_schemas rebuilding a class", rebuilding, "record", "table schema"),
    ("register_schemas loading a class", loading_a_class, "meta reference", "loaded class object"),
    ("delete_class", deleting, "model class", "query"),
    ("delete_class deleting the loaded class", deleting_a_loaded_class, "loaded class object"),
))
def test_a_stuck_run_in_a_cycle_through_what_its_body_holds_is_collected_and_closed(start, held, monkeypatch):
    native, python = outcomes(start, held, (DefaultAsyncMigrationExecutor, PythonExecutor), monkeypatch)
    assert native == python == collected(start)
