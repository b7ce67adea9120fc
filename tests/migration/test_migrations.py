"""Operations of migration files: what reaches the executor, and when they refuse to be built."""
import asyncio
import collections
import copy
import pickle

import pytest

from kerlox.migration.migrations import (
    CreateClass, DeleteClass, MigrateData, Migration, MigrationSchemas, Operation, SchemaOperation, UpdateClass)
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox_utils.models.data_models.schema import ObjectSchema

CAR = {"title": "Car", "properties": {"wheels": {"type": "integer"}}}
OLD_CAR = {"title": "Car"}


class RecordingExecutor:
    """Records every call; `schemas` is read anew at each use."""

    def __init__(self, answer=None):
        self.calls, self.answer, self.schemas_reads = [], answer, 0

    @property
    def schemas(self):
        self.schemas_reads += 1
        return f"registry-{self.schemas_reads}"

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **kwargs: (self.calls.append((name, args, kwargs)), self.answer)[1]


def schema(mapping):
    return ObjectSchema(**mapping)


@pytest.mark.parametrize("operation, direction, expected", [
    (lambda: CreateClass("Car", CAR, "USER"), "forward", ("create_class", "Car", schema(CAR), "USER")),
    (lambda: CreateClass("Car", CAR, "USER"), "backward", ("delete_class", "Car", "USER")),
    (lambda: CreateClass("Car", CAR, "USER"), "forward_schema", ("forward_schema", "Car", schema(CAR), "USER")),
    (lambda: UpdateClass("Car", OLD_CAR, CAR, "USER"), "forward", ("update_class", "Car", schema(CAR), "USER")),
    (lambda: UpdateClass("Car", OLD_CAR, CAR, "USER"), "backward",
     ("update_class", "Car", schema(OLD_CAR), "USER")),
    (lambda: UpdateClass("Car", OLD_CAR, CAR, "USER"), "forward_schema",
     ("forward_schema", "Car", schema(CAR), "USER")),
    (lambda: DeleteClass("Car", OLD_CAR, "USER"), "forward", ("delete_class", "Car", "USER")),
    (lambda: DeleteClass("Car", OLD_CAR, "USER"), "backward", ("create_class", "Car", schema(OLD_CAR), "USER")),
    (lambda: DeleteClass("Car", OLD_CAR, "USER"), "forward_schema", ("forward_schema", "Car", "USER")),
])
def test_schema_operations_call_the_named_executor_method_with_the_registry_first(operation, direction, expected):
    executor = RecordingExecutor(answer="dropped")
    assert getattr(operation(), direction)(executor) is None
    (name, args, kwargs), = executor.calls
    assert (name, *args[1:]) == expected and args[0] == "registry-1" and kwargs == {}


def test_object_schemas_are_built_once_and_do_not_follow_the_mapping():
    mapping = {"title": "Car", "properties": {}}
    operation = CreateClass("Car", mapping, "USER")
    mapping["title"] = "Bus"
    del mapping["properties"]
    executor = RecordingExecutor()
    operation.forward(executor)
    operation.forward(executor)
    first, second = (call[1][2] for call in executor.calls)
    assert first is second and first.title == "Car"
    assert [call[1][0] for call in executor.calls] == ["registry-1", "registry-2"]


def test_coroutine_results_are_dropped_unawaited():
    started = []

    class AsyncExecutor:
        schemas = "registry"

        async def delete_class(self, *args):
            started.append(args)

    with pytest.warns(RuntimeWarning, match="never awaited"):
        assert CreateClass("Car", CAR, "USER").backward(AsyncExecutor()) is None
        import gc; gc.collect()
    assert started == []


@pytest.mark.parametrize("build, argument, got", [
    (lambda: CreateClass(None, CAR, "USER"), "class_name", "NoneType"),
    (lambda: CreateClass(type("Name", (str,), {})("Car"), CAR, "USER"), "class_name", "Name"),
    (lambda: CreateClass("Car", collections.OrderedDict(CAR), "USER"), "new_schema", "collections.OrderedDict"),
    (lambda: UpdateClass(1, [], [], "USER"), "class_name", "int"),
    (lambda: UpdateClass("Car", OLD_CAR, None, "USER"), "new_schema", "NoneType"),
    (lambda: UpdateClass("Car", None, None, "USER"), "old_schema", "NoneType"),
    (lambda: DeleteClass("Car", "Car", object()), "old_schema", "str"),
])
def test_constructors_check_exact_types_in_parameter_order(build, argument, got):
    expected = "str" if argument == "class_name" else "dict"
    with pytest.raises(TypeError) as caught:
        build()
    assert str(caught.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


def test_invalid_schemas_stop_construction():
    with pytest.raises(ValueError):  # pydantic's validation error: no title
        DeleteClass("Car", {"description": "no title"}, "USER")
    with pytest.raises(TypeError, match="keywords must be strings"):
        CreateClass("Car", {1: "x"}, "USER")
    CreateClass("Car", CAR, schema_type=object())  # the schema type is never tested


def test_data_migration_calls_its_functions_with_the_registry():
    received = []
    operation = MigrateData(received.append, MigrateData.noop)
    executor = RecordingExecutor()
    assert operation.forward(executor) is None and received == ["registry-1"]
    assert operation.backward(executor) is None and executor.schemas_reads == 2
    assert operation.forward_schema(object()) is None  # reads no registry at all
    assert MigrateData.noop("anything") is None


def test_a_data_migration_copies_and_pickles_with_its_functions_as_they_are():
    operation = MigrateData(print, MigrateData.noop)
    for copied in (copy.deepcopy(operation), pickle.loads(pickle.dumps(operation))):
        assert copied.forward_migration is print and copied.backward_migration is MigrateData.noop


def test_missing_executor_method_is_looked_up_before_the_registry():
    class NoMethods:
        @property
        def schemas(self):
            raise AssertionError("read too early")

    with pytest.raises(AttributeError, match="create_class"):
        CreateClass("Car", CAR, "USER").forward(NoMethods())
    with pytest.raises(AttributeError):
        SchemaOperation().forward(RecordingExecutor())  # carries no method names


def test_class_hierarchy_and_abstractness():
    assert Operation.__abstractmethods__ == frozenset({"forward", "forward_schema", "backward"})
    with pytest.raises(TypeError, match="abstract"):
        Operation()

    class Partial(Operation):
        def forward(self, executor):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()
    operations = [CreateClass("Car", CAR, "T"), UpdateClass("Car", CAR, CAR, "T"), DeleteClass("Car", CAR, "T")]
    assert all(isinstance(op, SchemaOperation) and not isinstance(op, MigrateData) for op in operations)
    data = MigrateData(MigrateData.noop, MigrateData.noop)
    assert isinstance(data, Operation) and not isinstance(data, SchemaOperation)
    assert issubclass(MigrationSchemas, DefaultMigrationSchemas) and Migration.__bases__ == (object,)
    assert Migration.__annotations__ == {"operations": "list[Operation]"}


def test_introspection_texts():
    assert (CreateClass.forward_method_name, CreateClass.backward_method_name) == ("create_class", "delete_class")
    assert (DeleteClass.forward_method_name, DeleteClass.backward_method_name) == ("delete_class", "create_class")
    assert UpdateClass.__init__.__annotations__ == {
        "class_name": "str", "old_schema": "dict[str, Any]", "new_schema": "dict[str, Any]",
        "schema_type": "SchemaTypes", "return": "None"}
    assert SchemaOperation.__annotations__ == {
        "forward_args": "list[Any]", "backward_args": "list[Any]", "forward_method_name": "str",
        "backward_method_name": "str"}
    assert SchemaOperation.forward.__doc__.startswith("Executes the forward operation.")
    assert MigrateData.forward_schema.__doc__.startswith("No-op for forward schema in data migration.")
    assert CreateClass.__doc__.startswith("Represents an operation to create a class schema.")
    assert MigrateData.noop.__annotations__ == {"schemas": "MigrationSchemas", "return": "None"}
    assert not asyncio.iscoroutinefunction(SchemaOperation.forward)
