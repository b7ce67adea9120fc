"""State executors: rebuild the registry's schema state from applied migrations
without writing anything to the data layer."""
from __future__ import annotations

from typing import Any

from kerlox.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from kerlox_data.connections.historical.schema_version_manager import (
    AsyncHistoricalSchemaVersionManager,
    HistoricalSchemaVersionManager,
)
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.models.enums import SchemaTypes, Versions


class _StateMixin:
    schemas: Any
    do_fetch_latest_version: bool

    def create_class(self, schemas: Any, class_name: str, object_schema: Any, schema_type: Any) -> None:
        if schema_type == SchemaTypes.TYPE and class_name != BaseClasses.OBJECT:
            self.schemas.register_model_version(class_name=class_name, class_version="")
            return
        self.buffer_class_migration(class_name, object_schema, schema_type)

    def update_class(self, schemas: Any, class_name: str, object_schema: Any, schema_type: Any) -> None:
        self.buffer_class_migration(class_name, object_schema, schema_type)

    def delete_class(self, schemas: Any, class_name: str, schema_type: Any) -> None:
        self._buffer[:] = [entry for entry in self._buffer if entry[0] != class_name]
        self.schemas.unregister_model(class_name)

    def _register(self, entries: list, versions: list) -> None:
        for (class_name, object_schema, schema_type), version in zip(entries, versions):
            self.schemas.register_model(class_name=class_name, object_schema=object_schema,
                                        schema_type=schema_type, class_version=version)
        self.schemas.compile_buffered_classes()


class StateMigrationExecutor(_StateMixin, BaseMigrationExecutor):
    """``flush_buffer()`` registers and compiles the buffered classes; with
    ``do_fetch_latest_version`` each class gets the latest version that the
    historical schema version manager knows (else ``Versions.LATEST``)."""

    def __init__(self, schemas: Any, do_fetch_latest_version: bool = False) -> None:
        self.schemas = schemas
        self.do_fetch_latest_version = do_fetch_latest_version
        super().__init__()

    def _version(self, class_name: str) -> Any:
        if class_name == BaseClasses.OBJECT:
            return ""
        if self.do_fetch_latest_version:
            found = HistoricalSchemaVersionManager().get_latest_schema_version(class_name)
            if found is not None:
                return found
        return Versions.LATEST

    def flush_buffer(self) -> None:
        entries = list(self._buffer)
        self._register(entries, [self._version(entry[0]) for entry in entries])
        super().flush_buffer()


class AsyncStateMigrationExecutor(_StateMixin, AsyncBaseMigrationExecutor):
    def __init__(self, schemas: Any, do_fetch_latest_version: bool = False) -> None:
        self.schemas = schemas
        self.do_fetch_latest_version = do_fetch_latest_version
        super().__init__()

    async def _version(self, class_name: str) -> Any:
        if class_name == BaseClasses.OBJECT:
            return ""
        if self.do_fetch_latest_version:
            found = await AsyncHistoricalSchemaVersionManager().get_latest_schema_version(class_name)
            if found is not None:
                return found
        return Versions.LATEST

    async def flush_buffer(self) -> None:
        entries = list(self._buffer)
        versions = [await self._version(entry[0]) for entry in entries]
        self._register(entries, versions)
        await super().flush_buffer()
