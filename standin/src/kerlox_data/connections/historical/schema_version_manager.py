"""Historical schema version managers over the lakehouse's process-wide registry."""
from __future__ import annotations

import asyncio
from typing import Any

from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY
from kerlox_data.lakehouse import LAKEHOUSE


class HistoricalSchemaVersionManager:
    """Registrations live in the lakehouse, not in the manager, so they outlive it.

    ``get_latest_schema_version(name)`` answers, in this order: a registered last
    version of a class; the newest stored version of a class object whose id is
    ``name`` (tables ``ClassObject``, then ``Object``); a class object recorded by
    ``register_object_class``; None when the name is unknown.
    """

    def register_last_version(self, schema_name: str, schema_version: Any) -> None:
        if not isinstance(schema_name, str) or not schema_name:
            raise ValueError(f"Invalid schema name: {schema_name!r}")
        LAKEHOUSE.register_last_version(schema_name, schema_version)

    def register_object_class(self, record: dict[str, Any]) -> None:
        if not isinstance(record, dict):
            raise TypeError(f"register_object_class expects a saved record mapping, got {type(record).__name__}")
        metadata = record.get(METADATA_KEY) or {}
        object_id = metadata.get("object_id") or record.get(PRIMARY_PARTITION_KEY)
        if not object_id:
            raise ValueError("The saved record carries no object id")
        LAKEHOUSE.register_object_class(object_id, metadata.get("object_version"))

    def get_latest_schema_version(self, name: str) -> Any:
        return LAKEHOUSE.latest_schema_version(name)

    def registered_last_versions(self) -> dict[str, Any]:
        return LAKEHOUSE.registered_last_versions()


class AsyncHistoricalSchemaVersionManager(HistoricalSchemaVersionManager):
    """Registration stays plain; the latest-version lookup is a coroutine."""

    async def get_latest_schema_version(self, name: str) -> Any:  # type: ignore[override]
        await asyncio.sleep(0)
        return LAKEHOUSE.latest_schema_version(name)
