"""Rewriting a changed class's rows, cleaning one row, and keying a schema's properties by field id."""
import asyncio
import copy
from pathlib import Path
from types import SimpleNamespace

import pytest
from children import run_child
from kerlox_testing.runtime_probe import sanitized

import kerlox_data.application
import kerlox_glue as glue
from kerlox.errors import MigrationsError
from kerlox.migration.executors import standard_executor as module
from kerlox_models.classes.model import Model
from kerlox_utils.models.data_models.schema import ObjectSchema, PropertyData

TRANSACTION_MANAGER = {False: "KerloxTransactionManager", True: "KerloxAsyncTransactionManager"}


class Person(Model):
    name: str | None = None
    age: int | None = None


def row(object_id, meta_reference=None, **values):
    metadata = {"class_schema_reference": {"ref": {"class_name": "ClassObject", "object_id": "Person"}},
                "class_meta_schema_reference": meta_reference}
    return {**values, "_metadata": metadata, "_object_id": object_id, "_object_version": "old"}


class HistoryLayer:
    """The data layer of one history rewrite, on the twin's road, recording what reaches it."""

    def __init__(self, twin, monkeypatch, rows, result=SimpleNamespace(success=True)):
        self.lookups, self.commands, self.transaction_managers, self.fetched = [], [], [], []
        self.transaction_reads = []
        layer = self

        class VersionManager:
            def get_latest_schema_version(self, name):
                layer.lookups.append(name)
                return twin.answer(f"latest-{name}")

        class TransactionManager:
            def __init__(self):
                layer.transaction_managers.append(self)

            def get_root_transaction_id(self):
                layer.transaction_reads.append("root")
                return "root"

            @property
            def transaction_id(self):
                layer.transaction_reads.append("current")
                return "tx"

        def perform(command):
            layer.commands.append(command)
            return twin.answer(result)

        def fetch(reference):
            self.fetched.append(reference)
            if not twin.is_async:
                return iter(rows)

            async def delivered():
                for item in rows:
                    await asyncio.sleep(0)
                    yield item
            return delivered()

        monkeypatch.setattr(module, f"{twin.prefix}HistoricalSchemaVersionManager", VersionManager)
        monkeypatch.setattr(module, TRANSACTION_MANAGER[twin.is_async], TransactionManager)
        monkeypatch.setattr(kerlox_data.application, f"{twin.prefix}DataApplication", lambda: SimpleNamespace(
            operation_manager=SimpleNamespace(perform_data_command_lakehouse=perform)))
        self.executor = twin.executor()
        self.executor._table_schemas_manager = SimpleNamespace(fetch_historical_data=fetch)
        self.registry = SimpleNamespace(get_model={"Person": Person}.__getitem__)
        self.twin = twin

    def migrate(self, class_name="Person"):
        return self.twin.settle(self.executor._migrate_historical_data(self.registry, class_name, "v1", "v2"))


def test_all_rows_go_out_rebuilt_and_restamped_in_one_command(twin, monkeypatch):
    meta_reference = {"ref": {"class_name": "ClassObjectMeta", "object_id": "Person"}}
    rows = [row("a", name="Ada", age=36), row("b", meta_reference, name="Bob", age="old"), row("a", name="Al")]
    layer = HistoryLayer(twin, monkeypatch, rows)
    assert layer.migrate() is None

    assert layer.fetched == [glue.SchemaReference(name="Person", version="v1")]
    assert layer.lookups == ["ClassObject", "Person"] * 2 + ["ClassObjectMeta", "Person"] + ["ClassObject", "Person"]
    [command] = layer.commands
    assert (command.root_transaction_id, command.transaction_id) == ("root", "tx")
    assert layer.transaction_reads == ["root", "current"]
    assert len({id(mutation.schema) for mutation in command.mutations}) == 1
    assert command.mutations[0].schema == glue.SchemaReference(name="Person", version="v2")
    written = [mutation.data.data for mutation in command.mutations]
    assert [(data["_object_id"], data["name"], data["age"]) for data in written] == [
        ("a", "Ada", 36), ("b", "Bob", None), ("a", "Al", None)]
    assert all(data["_object_version"] is glue.Version.LATEST for data in written)
    assert all(data["_metadata"] is source["_metadata"] for data, source in zip(written, rows))
    assert written[1]["_metadata"]["class_meta_schema_reference"]["ref"] == {
        "class_name": "ClassObjectMeta", "object_id": "Person",
        "class_version": "latest-ClassObjectMeta", "object_version": "latest-Person"}
    assert written[0]["_metadata"]["class_meta_schema_reference"] is None


def test_no_rows_send_nothing(twin, monkeypatch):
    layer = HistoryLayer(twin, monkeypatch, [])
    assert layer.migrate() is None
    assert layer.commands == [] and layer.transaction_managers == []


@pytest.mark.parametrize("message, text", [("disk full", "disk full"), (None, "None"), (42, "42")])
@pytest.mark.parametrize("cause", [ValueError("low level"), None])
def test_a_refused_command_is_a_migrations_error_from_the_results_exception(twin, monkeypatch, message, text, cause):
    result = SimpleNamespace(success=0, message=message, exception=cause)
    layer = HistoryLayer(twin, monkeypatch, [row("a", name="Ada")], result)
    with pytest.raises(MigrationsError) as caught:
        layer.migrate()
    assert str(caught.value) == f"Failed to migrate historical data for class: Person. Details: {text}"
    assert caught.value.__cause__ is cause and caught.value.__suppress_context__


@pytest.mark.parametrize("class_name", ["Object", "ClassObject"])
def test_the_histories_of_object_and_class_object_are_refused_before_anything_is_built(twin, monkeypatch, class_name):
    layer = HistoryLayer(twin, monkeypatch, [row("a")])
    monkeypatch.setattr(module, f"{twin.prefix}HistoricalSchemaVersionManager", None)
    pending = None
    if twin.is_async:  # the call itself only takes the arguments
        pending = layer.executor._migrate_historical_data(layer.registry, class_name, "v1", "v2")
    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(pending) if pending else layer.migrate(class_name)
    assert str(caught.value) == "Migrations for Object and ClassObject classes are not supported for now."
    assert layer.fetched == []


@pytest.mark.parametrize("broken, error", [
    (lambda rows: rows[1]["_metadata"].pop("class_meta_schema_reference"), KeyError),
    (lambda rows: rows[1].pop("_object_id"), KeyError),
    (lambda rows: rows.__setitem__(1, type("Row", (dict,), {})(rows[1])), TypeError),
])
def test_a_row_that_cannot_be_rewritten_stops_the_rewrite_before_anything_is_sent(twin, monkeypatch, broken, error):
    rows = [row("a", name="Ada"), row("b", name="Bob")]
    broken(rows)
    layer = HistoryLayer(twin, monkeypatch, rows)
    with pytest.raises(error):
        layer.migrate()
    assert layer.commands == []


class Sample(Model):
    text: str
    maybe_text: str | None = None
    number: int = 5
    anything: object = None


@pytest.mark.parametrize("stored, cleaned", [
    ({"text": 3, "maybe_text": 2.5, "number": "7", "anything": [1], "_metadata": {}, "_object_id": "a"},
     {"text": "3", "maybe_text": "2.5", "number": "7", "anything": [1]}),
    ({"text": True, "number": "seven"}, {"text": "True", "maybe_text": None, "anything": None}),
    ({"text": ["x"], "maybe_text": {"a": 1}}, {"anything": None}),
])
def test_a_row_keeps_the_values_that_still_fit_and_numbers_that_became_text(twin, stored, cleaned):
    before = copy.deepcopy(stored)
    assert twin.executor()._clean_data(Sample, stored) == cleaned
    assert stored == before


class ChangingField:
    """A field whose annotation, when read, changes the dictionary of fields that it is in."""

    def __init__(self, fields, change):
        self.fields, self.change = fields, change

    @property
    def annotation(self):
        self.change(self.fields)
        self.change = lambda fields: None
        return int


@pytest.mark.parametrize("change", [
    lambda fields: fields.update(late=ChangingField(fields, lambda f: None)),
    lambda fields: (fields.pop("a"), fields.update(c=ChangingField(fields, lambda f: None))),
    lambda fields: fields.pop("b"),
], ids=["a field added", "a field swapped for another", "a field removed"])
def test_fields_that_change_while_a_row_is_cleaned_fail_as_a_python_loop_fails(twin, change):
    def make_model():
        fields = {}
        fields.update(a=ChangingField(fields, change), b=ChangingField(fields, lambda f: None))
        return SimpleNamespace(model_fields=fields)

    with pytest.raises(RuntimeError) as in_python:
        for name, field in make_model().model_fields.items():
            field.annotation
    with pytest.raises(RuntimeError) as native:
        twin.executor()._clean_data(make_model(), {"a": 1, "b": 2})
    assert str(native.value) == str(in_python.value)


def test_a_key_whose_finaliser_removes_the_next_field_fails_as_a_python_loop_fails():
    """The field being cleaned swaps its own entry for another, so the walk holds the last reference to its key,
    whose finaliser removes the next field. The walk must hold that field before it lets the key go: in a child
    interpreter whose allocator fills freed memory, so that a read of the freed field crashes there (on the sanitizer
    build the C library's allocator, whose freed memory the address sanitizer watches)."""
    lines = run_child("""
        import sys
        from types import SimpleNamespace
        sys.path[:0] = sys.argv[1:]
        from conftest import Twin
        from test_standard_executor_history import HistoryLayer, row
        from kerlox.migration.executors.standard_executor import (DefaultAsyncMigrationExecutor,
                                                                   DefaultMigrationExecutor)

        class Key(str):
            def __del__(self):
                self.fields.pop("b")

        class Plain:
            annotation = int

        class Swapping:
            def __init__(self, fields):
                self.fields = fields

            @property
            def annotation(self):
                self.fields.pop("a")
                self.fields["c"] = Plain()
                return int

        def model():
            fields = {}
            key = Key("a")
            key.fields = fields
            fields[key] = Swapping(fields)
            fields["b"] = Plain()  # held by the dict alone
            return SimpleNamespace(model_fields=fields)

        def python_loop(model_class, data):
            for name, field in model_class.model_fields.items():
                field.annotation

        def rewrite(twin):
            def run(model_class, data):
                layer = HistoryLayer(twin, SimpleNamespace(setattr=setattr), [row("x")])
                layer.registry = SimpleNamespace(get_model=lambda name: model_class)
                layer.migrate()
            return run

        cleanings = [("python", python_loop)]
        for executor_class in (DefaultMigrationExecutor, DefaultAsyncMigrationExecutor):
            twin = Twin(executor_class)
            cleanings += [(twin.prefix + "clean", twin.executor()._clean_data),
                          (twin.prefix + "rewrite", rewrite(twin))]
        for name, clean in cleanings:
            try:
                clean(model(), {})
                print(name, "went on")
            except RuntimeError as error:
                print(name, error)
    """, str(Path(__file__).parent), str(Path(__file__).parents[2]), PYTHONMALLOC="malloc" if sanitized else "debug")
    assert lines == [f"{name} dictionary changed size during iteration"
                     for name in ("python", "clean", "rewrite", "Asyncclean", "Asyncrewrite")]


def processing_executor(twin, fields):
    class Processing(twin.executor_class):
        def generate_full_object_schema(self, *arguments):
            self.asked = arguments
            return iter(fields)
    return Processing(None)


def field(field_id, field_name, field_type="string", is_deleted=False):
    return SimpleNamespace(field_id=field_id, field_name=field_name, field_type=field_type, is_deleted=is_deleted)


def built(field_id, name, field_type, is_deleted=False):
    return PropertyData(title=name, is_deleted=is_deleted, field_name=name, field_id=field_id, type=field_type)


def test_properties_become_the_full_field_list_keyed_by_field_id(twin):
    schema = ObjectSchema(title="Car", description="kept", properties={
        "plate": {"title": "Plate", "type": "string", "default": "X", "read_only": True, "options": [1]},
        "old": {"type": "integer"}, "unlisted": {"type": "string"}})
    before = schema.model_dump()
    executor = processing_executor(twin, [field("f1", "plate"), field("f2", "old", "integer", True),
                                          field("f3", "wheels", "integer")])
    buffer = [("Car", schema, "CORE")]
    result = executor._process_object_schema(schema, "Car", buffer)

    assert executor.asked[0] == "Car" and executor.asked[1] is schema and executor.asked[2] is buffer
    assert list(result.properties) == ["f1", "f2", "f3"] and result.description == "kept"
    reused = PropertyData(title="Plate", type="string", default="X", read_only=True, options=[1], field_id="f1",
                          field_name="plate")
    assert result.properties == {"f1": reused, "f2": built("f2", "old", "integer", True),
                                 "f3": built("f3", "wheels", "integer")}
    assert result.properties["f1"] is not schema.properties["plate"]
    assert schema.model_dump() == before and buffer == [("Car", schema, "CORE")]


@pytest.mark.parametrize("properties, fields, expected", [
    ({"plate": {"type": "string"}}, [], {}),
    (None, [field("f1", "plate")], {"f1": built("f1", "plate", "string")}),
    ({}, [field("f1", "plate"), field("f1", "plate2", "text")], {"f1": built("f1", "plate2", "text")}),
])
def test_property_edge_cases(twin, properties, fields, expected):
    schema = ObjectSchema(title="Car", properties=properties)
    assert processing_executor(twin, fields)._process_object_schema(schema, "Car", []).properties == expected


class RecordedField:
    """A field record that records the reads of its attributes, in order."""

    def __init__(self, reads, **values):
        self._reads, self._values = reads, values

    def __getattr__(self, name):
        self._reads.append(name)
        return self._values[name]


@pytest.mark.parametrize("field_name, is_deleted, reads", [
    # Reused: the key, the test, then the two values set on the known property.
    ("plate", False, ["field_id", "is_deleted", "field_name", "field_id", "field_name"]),
    # Built: the key, the test, then the new property's keywords as written.
    ("wheels", False, ["field_id", "is_deleted", "field_name",
                       "field_name", "is_deleted", "field_name", "field_id", "field_type"]),
    ("plate", True, ["field_id", "is_deleted", "field_name", "is_deleted", "field_name", "field_id", "field_type"]),
])
def test_a_field_records_attributes_are_read_in_the_order_the_statements_name_them(twin, field_name, is_deleted,
                                                                                    reads):
    seen = []
    record = RecordedField(seen, field_id="f1", field_name=field_name, field_type="string", is_deleted=is_deleted)
    schema = ObjectSchema(title="Car", properties={"plate": {"type": "string"}})
    processing_executor(twin, [record])._process_object_schema(schema, "Car", [])
    assert seen == reads
