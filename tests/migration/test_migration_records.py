"""Records and enumerations exchanged by the migration modules."""
import dataclasses
import enum
from pathlib import Path

import pytest

from kerlox.migration import migration_records as records
from kerlox.migration.migration_records import (
    MigrateOperation, MigrationDirection, MigrationFile, MigrationResult, ModuleTypes)

PATH = Path("/app/migrations/0001_initial.py")


def test_module_defines_its_classes_in_order_after_its_imports():
    names = [name for name in vars(records) if not name.startswith("__")]
    assert names == [
        "dataclass", "Enum", "Path", "Model", "Address", "ObjectSchema", "PropertyData", "SchemaTypes",
        "Action", "ClassSaveResult", "ClassUpdateResult", "MigrateResult", "ModuleTypes", "MigrationFile",
        "ClassSchema", "OperationTypes", "MigrateOperation", "MigrationDirection", "MigrationResult"]
    for name in names[8:]:
        cls = getattr(records, name)
        assert (cls.__module__, cls.__qualname__) == ("kerlox.migration.migration_records", name)


@pytest.mark.parametrize("enumeration, members", [
    (records.Action, {"CREATE": "CREATE", "UPDATE": "UPDATE", "NO_ACTION": "NO_ACTION"}),
    (records.ModuleTypes, {"APP": "APP", "CORE": "CORE", "CONTRIB": "CONTRIB"}),
    (records.OperationTypes, {"CREATE_CLASS": "CREATE_CLASS", "UPDATE_CLASS": "UPDATE_CLASS",
                              "DELETE_CLASS": "DELETE_CLASS"}),
    (records.MigrationDirection, {"FORWARD": "forward", "BACKWARD": "backward"}),
])
def test_text_enumerations(enumeration, members):
    assert enumeration.__bases__ == (str, enum.Enum)
    assert {m.name: m.value for m in enumeration} == members
    assert [m.name for m in enumeration] == list(members)
    for name, value in members.items():
        member = enumeration[name]
        assert enumeration(value) is member and member == value and isinstance(member, str)
    assert len({*enumeration}) == len(members)  # members hash as texts


@pytest.mark.parametrize("enumeration, wrong", [
    (MigrationDirection, "BACKWARD"), (ModuleTypes, "core"), (ModuleTypes, "MISSING")])
def test_enumeration_lookup_is_by_exact_value(enumeration, wrong):
    with pytest.raises(ValueError):
        enumeration(wrong)


def test_record_fields_defaults_and_annotation_texts():
    fields = {cls.__name__: [(f.name, f.type, f.default) for f in dataclasses.fields(cls)]
              for cls in (records.MigrationFile, records.MigrateOperation, records.ClassSchema)}
    none, required = None, dataclasses.MISSING
    assert fields == {
        "MigrationFile": [("path", "Path", required), ("type", "ModuleTypes", required),
                          ("number", "int", required), ("module", "str | None", none),
                          ("applied_at", "float | None", none), ("stored_address", "Address | None", none)],
        "MigrateOperation": [("type", "OperationTypes", required), ("class_name", "str", required),
                             ("schema_type", "SchemaTypes", required),
                             ("old_schema", "ObjectSchema | PropertyData | None", none),
                             ("new_schema", "ObjectSchema | PropertyData | None", none)],
        "ClassSchema": [("object_schema", "ObjectSchema", required), ("type", "ModuleTypes", required)],
    }
    assert records.MigrationFile.is_initial.fget.__annotations__ == {"return": "bool"}
    operation = MigrateOperation(records.OperationTypes.CREATE_CLASS, "Car", "Object")
    assert (operation.old_schema, operation.new_schema) == (None, None)


def test_equality_is_per_record_class_and_field_by_field():
    positional = MigrationFile(PATH, ModuleTypes.CORE, 3)
    assert positional == MigrationFile(path=PATH, type=ModuleTypes.CORE, number=3)
    assert positional != MigrationFile(PATH, ModuleTypes.CORE, 3, applied_at=1.5)
    assert positional != MigrationFile(PATH, ModuleTypes.CORE, 3, stored_address="resource#Migration")
    assert positional != (PATH, ModuleTypes.CORE, 3, None, None, None)
    assert MigrationResult(MigrationDirection.FORWARD, positional) != MigrationResult(
        MigrationDirection.BACKWARD, positional)
    # Same fields, different record classes: never equal.
    assert records.ClassUpdateResult(True, None) != records.ClassSaveResult(True, None)


def test_records_are_mutable_and_unhashable():
    migration = MigrationFile(PATH, ModuleTypes.APP, 1)
    assert migration.is_initial is False
    migration.number = 0
    assert migration.is_initial is True
    with pytest.raises(AttributeError):
        migration.is_initial = False
    with pytest.raises(TypeError, match="unhashable"):
        {migration}
    assert {ModuleTypes.APP, MigrationDirection.FORWARD} == {"APP", "forward"}


def test_is_initial_gives_the_comparison_as_it_is():
    class Loose:
        def __eq__(self, other):
            return "compared"

    assert MigrationFile(PATH, ModuleTypes.APP, Loose()).is_initial == "compared"
    assert "is_initial" not in repr(MigrationFile(PATH, ModuleTypes.APP, 0))


def test_printing_nests_the_migration_file():
    result = MigrationResult(direction=MigrationDirection.BACKWARD,
                             migration=MigrationFile(PATH, ModuleTypes.CONTRIB, 2, module="shop.apps"))
    assert repr(result) == (
        "MigrationResult(direction=<MigrationDirection.BACKWARD: 'backward'>, "
        "migration=MigrationFile(path=PosixPath('/app/migrations/0001_initial.py'), "
        "type=<ModuleTypes.CONTRIB: 'CONTRIB'>, number=2, module='shop.apps', applied_at=None, "
        "stored_address=None))")


@pytest.mark.parametrize("build, message", [
    (lambda: MigrationFile(PATH, ModuleTypes.APP), "missing 1 required positional argument: 'number'"),
    (lambda: MigrationFile(PATH, ModuleTypes.APP, 1, None, None, None, 7), "takes from 4 to 7 positional"),
    (lambda: MigrationFile(PATH, ModuleTypes.APP, 1, folder="x"), "unexpected keyword argument 'folder'"),
    (lambda: MigrationFile(PATH, ModuleTypes.APP, 1, path=PATH), "multiple values for argument 'path'"),
])
def test_constructor_refuses_bad_arguments(build, message):
    with pytest.raises(TypeError, match=message):
        build()


def test_values_are_stored_unchecked():
    migration = MigrationFile("not a path", "APP", "7")
    assert (migration.path, migration.type, migration.number) == ("not a path", "APP", "7")
