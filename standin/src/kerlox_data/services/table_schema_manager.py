"""Table schemas managers: table registration and class-object storage.

Class objects are objects of the tables ``Object`` and ``ClassObject`` (and the
class metadata of ``ClassObjectMeta``) whose object id is the class name. Every
read and write goes through the lakehouse's query and command evaluation.
"""
from __future__ import annotations

import asyncio
from typing import Any, AsyncIterator, Iterator

import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY
from kerlox_data.connections.historical.data_query_transform import (
    METADATA_FIELD,
    METADATA_TABLE_ALIAS,
    NEXT_VERSION_FIELD,
)
from kerlox_data.errors import CommandError, QueryError
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.operations import OperationManager
from kerlox_data.transactions.manager import KerloxTransactionManager


def live_conditions(*extra: Any) -> glue.Conditions:
    """Latest version of each object, not marked deleted (plus ``extra`` members)."""
    is_deleted = glue.Field(name=METADATA_KEY, child=glue.Field(name="is_deleted"))
    is_deleted.child.parent = is_deleted
    next_version = glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD), table_name=METADATA_TABLE_ALIAS)
    return glue.Conditions(
        *extra,
        glue.Condition(field=is_deleted, lookup=glue.FieldLookup.EQ, value=glue.Value(False)),
        glue.Conditions(
            glue.Condition(field=next_version, lookup=glue.FieldLookup.ISNULL, value=glue.Value(True)),
            glue.Condition(field=next_version, lookup=glue.FieldLookup.EQ, value=glue.Value("")),
            connector=glue.FilterConnector.OR,
        ),
    )


def _record_mapping(class_object_data: Any) -> dict[str, Any]:
    if isinstance(class_object_data, glue.Data):
        return class_object_data.data
    if isinstance(class_object_data, dict):
        return class_object_data
    raise TypeError(f"class_object_data must be a mapping or kerlox_glue.Data, got {type(class_object_data).__name__}")


def _saved_record(row: dict[str, Any]) -> dict[str, Any]:
    record = dict(row)
    record[METADATA_FIELD] = record.pop(METADATA_KEY)
    return record


class TableSchemasManager:
    def __init__(self) -> None:
        self._operations = OperationManager()

    # -- tables ---------------------------------------------------------------
    def register_table(self, schema: glue.Schema, using: str | None = None) -> None:
        LAKEHOUSE.register_table(schema, using=using)

    def get_table_schema(self, name: str, version: Any = None, using: str | None = None) -> glue.Schema | None:
        return LAKEHOUSE.table_schema(name, version=version, using=using)

    # -- reads ------------------------------------------------------------------
    def _query(self, statement: glue.QueryStatement) -> list[dict[str, Any]]:
        result = self._operations.query_lakehouse(statement=statement)
        if not result.success:
            raise QueryError(result.message) from result.exception
        return [row.data for row in (result.data or [])]

    @staticmethod
    def _class_object_statement(schema_reference: glue.SchemaReference, object_id: str) -> glue.QueryStatement:
        by_id = glue.Condition(field=PRIMARY_PARTITION_KEY, lookup=glue.FieldLookup.EQ, value=glue.Value(object_id))
        return glue.QueryStatement(table=schema_reference, where=live_conditions(by_id))

    def search_latest_class_object(self, schema_reference: glue.SchemaReference,
                                   class_object_name: str) -> dict[str, Any] | None:
        """The live newest version of the class object, or None."""
        rows = self._query(self._class_object_statement(schema_reference, class_object_name))
        return rows[-1] if rows else None

    @staticmethod
    def _historical_statement(schema_reference: glue.SchemaReference) -> glue.QueryStatement:
        return glue.QueryStatement(table=schema_reference, where=live_conditions())

    def fetch_historical_data(self, schema_reference: glue.SchemaReference) -> Iterator[dict[str, Any]]:
        """The live newest rows written at the class version ``schema_reference.version``."""
        for row in self._query(self._historical_statement(schema_reference)):
            yield dict(row)

    # -- writes -----------------------------------------------------------------
    def _command(self, *mutations: Any) -> glue.DataCommand:
        manager = KerloxTransactionManager()
        return glue.DataCommand(mutations=list(mutations), root_transaction_id=manager.get_root_transaction_id(),
                                transaction_id=manager.transaction_id)

    def _perform(self, command: glue.DataCommand) -> list[dict[str, Any]]:
        result = self._operations.perform_data_command_lakehouse(command=command)
        if not result.success:
            raise CommandError(result.message) from result.exception
        return result.data

    def _live(self, schema_reference, object_id):
        return TableSchemasManager.search_latest_class_object(self, schema_reference, object_id)

    def _prepare_insert(self, schema_reference, class_object_data):
        data = _record_mapping(class_object_data)
        object_id = data.get(PRIMARY_PARTITION_KEY)
        if not object_id:
            raise CommandError("A class object needs its object id (the class name)")
        if self._live(schema_reference, object_id):
            raise CommandError(f"Class object '{object_id}' already exists in '{schema_reference.name}'")
        return self._command(glue.InsertData(schema=schema_reference, data=[glue.Data(data=data)]))

    def _prepare_update(self, schema_reference, class_object_data):
        data = _record_mapping(class_object_data)
        object_id = data.get(PRIMARY_PARTITION_KEY)
        if not object_id or not self._live(schema_reference, object_id):
            raise CommandError(f"Class object '{object_id}' does not exist in '{schema_reference.name}'")
        return self._command(glue.UpdateData(schema=schema_reference, data=glue.Data(data=data)))

    def _prepare_delete(self, schema_reference, class_object_id):
        if not self._live(schema_reference, class_object_id):
            raise CommandError(f"Class object '{class_object_id}' does not exist in '{schema_reference.name}'")
        return self._command(glue.DeleteData(schema=schema_reference, object_id=class_object_id))

    def insert_class_object_schema(self, schema_reference: glue.SchemaReference,
                                   class_object_data: Any) -> dict[str, Any]:
        """Store a new class object; its ``_metadata`` holds prior_version/object_version."""
        return _saved_record(self._perform(self._prepare_insert(schema_reference, class_object_data))[0])

    def update_class_object_schema(self, schema_reference: glue.SchemaReference,
                                   class_object_data: Any) -> dict[str, Any]:
        """Store a new version of an existing class object."""
        return _saved_record(self._perform(self._prepare_update(schema_reference, class_object_data))[0])

    def delete_class_object_schema(self, schema_reference: glue.SchemaReference, class_object_id: str) -> None:
        """Write a deletion version of the class object."""
        self._perform(self._prepare_delete(schema_reference, class_object_id))


class AsyncTableSchemasManager(TableSchemasManager):
    """Asynchronous twin: coroutines for registration, search and writes;
    ``fetch_historical_data`` returns an asynchronous iterator (not awaited)."""

    async def register_table(self, schema: glue.Schema, using: str | None = None) -> None:  # type: ignore[override]
        await asyncio.sleep(0)
        super().register_table(schema, using=using)

    async def search_latest_class_object(self, schema_reference, class_object_name):  # type: ignore[override]
        await asyncio.sleep(0)
        return TableSchemasManager.search_latest_class_object(self, schema_reference, class_object_name)

    async def insert_class_object_schema(self, schema_reference, class_object_data):  # type: ignore[override]
        await asyncio.sleep(0)
        return _saved_record(self._perform(self._prepare_insert(schema_reference, class_object_data))[0])

    async def update_class_object_schema(self, schema_reference, class_object_data):  # type: ignore[override]
        await asyncio.sleep(0)
        return _saved_record(self._perform(self._prepare_update(schema_reference, class_object_data))[0])

    async def delete_class_object_schema(self, schema_reference, class_object_id):  # type: ignore[override]
        await asyncio.sleep(0)
        self._perform(self._prepare_delete(schema_reference, class_object_id))

    async def fetch_historical_data(self, schema_reference) -> AsyncIterator[dict[str, Any]]:  # type: ignore[override]
        for row in list(TableSchemasManager.fetch_historical_data(self, schema_reference)):
            await asyncio.sleep(0)
            yield row
