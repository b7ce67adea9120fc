"""Executor bases: the class buffer, base-class resolution, full field lists and
schema replay shared by every migration executor."""
from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

from kerlox_utils.models.data_models.enums import INTERNAL_CLASS_NAMES, BaseClasses, MetaClasses
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes, Versions


@dataclass
class FieldRecord:
    """One field of a class over its history."""

    field_id: str
    field_name: str
    field_type: str | None
    is_deleted: bool


class _ExecutorBase(ABC):
    schemas: Any

    @abstractmethod
    def create_class(self, schemas: Any, class_name: str, object_schema: ObjectSchema,
                     schema_type: SchemaTypes) -> None: ...

    @abstractmethod
    def update_class(self, schemas: Any, class_name: str, object_schema: ObjectSchema,
                     schema_type: SchemaTypes) -> None: ...

    @abstractmethod
    def delete_class(self, schemas: Any, class_name: str, schema_type: SchemaTypes) -> Any: ...

    def __init__(self) -> None:
        self._buffer: list[tuple[str, ObjectSchema, SchemaTypes]] = []
        # Every buffered or replayed class schema, in order; never flushed.
        self._non_flushable_buffer: list[tuple[str, ObjectSchema, SchemaTypes]] = []

    def buffer_class_migration(self, class_name: str, object_schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        self._buffer.append((class_name, object_schema, schema_type))
        self._non_flushable_buffer.append((class_name, object_schema, schema_type))

    def _resolve_base_class_name(self, class_name: str, meta_class: Any = None) -> str:
        """The class under whose records a class's class object is stored: the
        framework's internal classes under ``Object``; classes of the meta class
        ``ClassObject`` under ``ClassObject``; every other class under ``Object``."""
        if class_name in INTERNAL_CLASS_NAMES:
            return BaseClasses.OBJECT.value
        if meta_class == MetaClasses.CLASS_OBJECT:
            return BaseClasses.CLASS_OBJECT.value
        return BaseClasses.OBJECT.value

    def generate_full_object_schema(self, class_name: str, object_schema: ObjectSchema,
                                    buffer: list[tuple[str, ObjectSchema, SchemaTypes]]) -> list[FieldRecord]:
        """Every field the class ever had in ``buffer`` (entries of that class, then
        ``object_schema`` itself as the current version), in order of first
        appearance, keyed by field id (the property's ``field_id`` or its key);
        name and type come from the field's newest appearance; a field that the
        current version lacks (or marks deleted) is deleted."""
        versions = [schema for name, schema, _ in buffer if name == class_name]
        if not versions or versions[-1] is not object_schema:
            versions.append(object_schema)
        fields: dict[str, tuple[str, str | None]] = {}
        for schema in versions:
            for key, prop in (schema.properties or {}).items():
                fields[prop.field_id or key] = (prop.field_name or key, prop.type)
        current = {prop.field_id or key for key, prop in (object_schema.properties or {}).items()
                   if not prop.is_deleted}
        return [FieldRecord(field_id=fid, field_name=name, field_type=ftype, is_deleted=fid not in current)
                for fid, (name, ftype) in fields.items()]

    def _replay_schema(self, schemas: Any, class_name: str, args: tuple) -> None:
        if len(args) == 2:
            object_schema, schema_type = args
            if schema_type == SchemaTypes.TYPE and class_name != BaseClasses.OBJECT:
                schemas.register_model_version(class_name=class_name, class_version="")
                return
            version = "" if class_name == BaseClasses.OBJECT else Versions.LATEST
            schemas.register_model(class_name=class_name, object_schema=object_schema,
                                   schema_type=schema_type, class_version=version)
            schemas.compile_buffered_classes()
            self._non_flushable_buffer.append((class_name, object_schema, schema_type))
        elif len(args) == 1:
            schemas.unregister_model(class_name)
        else:
            raise TypeError("forward_schema() takes (schemas, class_name, [object_schema,] schema_type)")

    def forward_schema(self, schemas: Any, class_name: str, *args: Any) -> None:
        """Replay an applied operation's schema effect on the registry: a class
        (``object_schema, schema_type``) is registered and compiled at its latest
        version (a ``TYPE`` class other than ``Object`` only has its version
        recorded); a deletion (``schema_type`` alone) unregisters the model."""
        self._replay_schema(schemas, class_name, args)


class BaseMigrationExecutor(_ExecutorBase):
    """Synchronous executor base."""

    def flush_buffer(self) -> None:
        """Empties the main buffer."""
        self._buffer.clear()


class AsyncBaseMigrationExecutor(_ExecutorBase):
    """Asynchronous executor base: ``flush_buffer`` is a coroutine."""

    async def flush_buffer(self) -> None:
        import asyncio
        await asyncio.sleep(0)
        self._buffer.clear()
