"""The flush's steps for each kind of buffered class, the class check, the records and the table step."""
import datetime
import sys
from types import SimpleNamespace

import pytest

import kerlox_data.application
import kerlox_glue as glue
from kerlox.migration.executors import standard_executor as module
from kerlox.migration.migration_records import Action
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS
from kerlox_models.classes.model import Model
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes, Versions


class Recorder:
    """A service that records its calls and answers on the twin's road (`plain` names answer as they are)."""

    def __init__(self, twin, plain=(), **answers):
        self.twin, self.plain, self.answers, self.calls = twin, set(plain), answers, []

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers[name]
            value = answer(*args, **kwargs) if callable(answer) else answer
            return value if name in self.plain else self.twin.answer(value)
        return method


def flushing_executor(twin, actions, saved):
    """An executor whose steps are recorded; the class check answers from `actions` by class title."""
    calls = []

    class Flushing(twin.executor_class):
        def _create_table(self, object_schema, class_version, using=None):
            calls.append(("table", object_schema.title, class_version, using))
            return twin.answer(None)

        def _check_class(self, **keywords):
            calls.append(("check", keywords["schema_reference"], keywords["base_class"].__name__))
            return twin.answer(actions[keywords["object_schema"].title])

        def _save_class(self, **keywords):
            calls.append(("save", keywords["action"]))
            return twin.answer(saved)

        def _save_object_class_meta(self, **keywords):
            calls.append(("meta", keywords["base_class"].__name__, keywords["schema_type"]))
            return twin.answer(None)

        def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
            calls.append(("history", class_name, prior_version, new_version))
            return twin.answer(None)

    registry = Recorder(twin, plain={"register_model", "compile_buffered_classes", "get_model"},
                        register_model=None, compile_buffered_classes=None, get_model=lambda name: type(name, (), {}))
    return Flushing(registry), calls


SAVED = {"_metadata": {"prior_version": "v1", "object_version": "v2"}}
LATEST = Versions.LATEST
CLASS_OBJECTS = glue.SchemaReference(name="ClassObject", version=LATEST)
OBJECTS = glue.SchemaReference(name="Object", version="")


@pytest.mark.parametrize("title, meta_class, action, expected", [
    ("Object", None, None, [("table", "Object", "", LAKEHOUSE_DB_ALIAS)]),
    ("Car", "ClassObject", Action.CREATE, [("check", CLASS_OBJECTS, "ClassObject"), ("table", "Car", LATEST, None),
                                           ("save", Action.CREATE), "meta"]),
    ("Car", "ClassObject", Action.UPDATE, [("check", CLASS_OBJECTS, "ClassObject"), ("table", "Car", LATEST, None),
                                           ("save", Action.UPDATE), "meta", ("history", "Car", "v1", "v2")]),
    ("Car", "ClassObject", Action.NO_ACTION, [("check", CLASS_OBJECTS, "ClassObject"), "meta"]),
    ("Gadget", None, Action.UPDATE, [("check", OBJECTS, "Object"), ("save", Action.UPDATE), "object class"]),
    ("Gadget", None, Action.NO_ACTION, [("check", OBJECTS, "Object")]),
    ("ClassObjectMeta", "ClassObject", Action.CREATE, [
        ("check", OBJECTS, "Object"), ("table", "ClassObjectMeta", LATEST, LAKEHOUSE_DB_ALIAS),
        ("save", Action.CREATE), "object class"]),
])
def test_the_flush_takes_the_steps_of_each_kind_of_class(twin, monkeypatch, title, meta_class, action, expected):
    executor, calls = flushing_executor(twin, {title: action}, SAVED)
    announce = lambda saved: calls.append(("object class", saved))
    monkeypatch.setattr(module, f"{twin.prefix}HistoricalSchemaVersionManager",
                        lambda: SimpleNamespace(register_object_class=announce))
    schema = ObjectSchema(title=title, meta_class=meta_class, properties={"a": {"field_name": "x", "field_id": "y"}})
    executor.buffer_class_migration(title, schema, SchemaTypes.USER)

    assert twin.settle(executor.flush_buffer()) is None
    # The synchronous metadata step takes the type's text, the asynchronous one the member.
    meta = ("meta", "ClassObjectMeta", SchemaTypes.USER if twin.is_async else "USER")
    named = {"meta": meta, "object class": ("object class", SAVED)}
    assert calls == [named.get(step, step) if isinstance(step, str) else step for step in expected]
    assert (schema.properties["a"].field_name, schema.properties["a"].field_id) == ("a", "a")
    version = "" if title == "Object" else LATEST
    assert executor.schemas.calls[:2] == [
        ("register_model", (), dict(class_name=title, object_schema=schema, schema_type=SchemaTypes.USER,
                                    class_version=version)),
        ("compile_buffered_classes", (), {})]
    assert executor._buffer == []


def test_an_empty_flush_only_compiles_and_empties(twin):
    executor, calls = flushing_executor(twin, {}, None)
    twin.settle(executor.flush_buffer())
    assert calls == [] and executor.schemas.calls == [("compile_buffered_classes", (), {})]


class CarClass(Model):
    title: str
    a: int | None = None
    b: int | None = None
    when: object = None


def never_called(**_):
    raise AssertionError("the base class was called")


@pytest.mark.parametrize("stored, schema, base_class, expected", [
    (None, {}, never_called, Action.CREATE),
    ({}, {}, never_called, Action.CREATE),
    ({"b": 1, "a": 2, "title": "Car", "_object_id": "Car"}, {"a": 2, "b": 1}, CarClass, Action.NO_ACTION),
    ({"title": "Car", "a": 1}, {"a": 2}, CarClass, Action.UPDATE),
    ({"title": "Car", "when": datetime.date(2024, 1, 2)}, {"when": "2024-01-02"}, CarClass, Action.NO_ACTION),
])
def test_the_class_check_compares_what_the_model_keeps_of_both_sides(twin, stored, schema, base_class, expected):
    executor = twin.executor()
    executor._table_schemas_manager = Recorder(twin, search_latest_class_object=stored)
    reference = glue.SchemaReference(name="ClassObject")
    result = twin.settle(executor._check_class(reference, ObjectSchema(title="Car", **schema), base_class))
    assert result is expected
    assert executor._table_schemas_manager.calls == [
        ("search_latest_class_object", (), {"schema_reference": reference, "class_object_name": "Car"})]


@pytest.mark.parametrize("action, store", [(Action.CREATE, "insert_class_object_schema"),
                                           ("CREATE", "insert_class_object_schema"),
                                           (Action.UPDATE, "update_class_object_schema"),
                                           (Action.NO_ACTION, "update_class_object_schema")])
def test_saving_inserts_only_on_create_and_returns_the_saved_record(twin, action, store):
    executor = twin.executor()
    manager = executor._table_schemas_manager = Recorder(twin, **{store: {"saved": True}})
    saved = twin.settle(executor._save_class("reference", CarClass, ObjectSchema(title="Car", a=1), action))
    assert saved == {"saved": True}
    [(name, args, keywords)] = manager.calls
    assert (name, args, keywords["schema_reference"]) == (store, (), "reference")
    assert keywords["class_object_data"].data == {"title": "Car", "a": 1, "b": None, "when": None, "_object_id": "Car"}


class Record(dict):
    pass


@pytest.mark.parametrize("answer, message", [(None, None), ([{}], "Expected dict, got list"),
                                             (Record(), "Expected dict, got Record")])
def test_a_saved_record_must_be_exactly_a_mapping_or_none(twin, answer, message):
    executor = twin.executor()
    manager = executor._table_schemas_manager = Recorder(twin, insert_class_object_schema=answer)
    saving = lambda: twin.settle(executor._save_class("reference", CarClass, ObjectSchema(title="Car"), "CREATE"))
    if message is None:
        assert saving() is None
    else:
        with pytest.raises(TypeError, match=f"^{message}$"):
            saving()
    assert len(manager.calls) == 1  # stored before the check


def test_a_dump_that_names_the_object_id_is_refused_before_anything_is_stored(twin):
    executor = twin.executor()
    manager = executor._table_schemas_manager = Recorder(twin, insert_class_object_schema={})
    schema = SimpleNamespace(title="Car", model_dump=lambda: {"title": "Car", "_object_id": "Bus"})
    with pytest.raises(TypeError, match="got multiple values for keyword argument '_object_id'"):
        twin.settle(executor._save_class("reference", CarClass, schema, "CREATE"))
    assert manager.calls == []


@pytest.mark.parametrize("stored, store", [(None, "insert_class_object_schema"),
                                           ({"title": "Car"}, "update_class_object_schema")])
def test_the_metadata_record_is_written_at_every_call(twin, stored, store):
    executor = twin.executor()
    failing = lambda **_: (_ for _ in ()).throw(RuntimeError("down"))
    manager = executor._table_schemas_manager = Recorder(twin, search_latest_class_object=stored, **{store: failing})
    schema = ObjectSchema(title="Car")
    with pytest.raises(RuntimeError, match="down"):
        twin.settle(executor._save_object_class_meta(CarClass, schema, "USER"))
    assert schema.class_schema_type == "USER"  # set after the check, before the failing save
    meta = glue.SchemaReference(name="ClassObjectMeta", version=glue.Version.LATEST)
    assert [(name, keywords["schema_reference"]) for name, _, keywords in manager.calls] == [
        ("search_latest_class_object", meta), (store, meta)]


class Reads:
    """A module global whose attribute reads are recorded in `reads`."""

    def __init__(self, reads, tag, target):
        self.reads, self.tag, self.target = reads, tag, target

    def __getattr__(self, name):
        self.reads.append(f"{self.tag}.{name}")
        return getattr(self.target, name)


def test_the_metadata_reference_is_built_in_the_order_it_is_written(twin, monkeypatch):
    reads = []
    monkeypatch.setattr(module, "glue", Reads(reads, "glue", glue))
    monkeypatch.setattr(module, "BaseClasses", Reads(reads, "BaseClasses", BaseClasses))
    executor = twin.executor()
    executor._table_schemas_manager = Recorder(twin, search_latest_class_object=None, insert_class_object_schema={})
    twin.settle(executor._save_object_class_meta(CarClass, ObjectSchema(title="Car"), "USER"))
    assert reads == ["glue.SchemaReference", "BaseClasses.CLASS_OBJECT_META", "glue.Version"]


@pytest.mark.parametrize("using, app_flag, flag, applications", [
    (LAKEHOUSE_DB_ALIAS, "unread", True, 0), (None, "yes", "yes", 1), ("reports", 0, 0, 1)])
def test_a_table_is_lakehouse_only_for_the_lakehouse_or_as_the_application_says(twin, monkeypatch, using, app_flag,
                                                                                flag, applications):
    built, converted = [], []
    monkeypatch.setattr(kerlox_data.application, f"{twin.prefix}DataApplication",
                        lambda: built.append(1) or SimpleNamespace(is_lakehouse_only=app_flag))
    monkeypatch.setattr(module, "object_schema_to_glue_schema",
                        lambda schema, **keywords: converted.append(keywords) or SimpleNamespace(version=None))
    executor = twin.executor()
    manager = executor._table_schemas_manager = Recorder(twin, register_table=None)
    arguments = (ObjectSchema(title="Car"), Versions.LATEST) + ((using,) if using else ())
    assert twin.settle(executor._create_table(*arguments)) is None
    assert converted == [{"is_lakehouse_only": flag}] and len(built) == applications
    [(_, (table,), keywords)] = manager.calls
    assert table.version is Versions.LATEST and keywords == {"using": using}


def test_the_table_step_needs_the_data_application_module_at_every_call(twin, monkeypatch):
    monkeypatch.setitem(sys.modules, "kerlox_data.application", None)
    with pytest.raises(ImportError):
        twin.settle(twin.executor()._create_table(ObjectSchema(title="Car"), "", using=LAKEHOUSE_DB_ALIAS))
