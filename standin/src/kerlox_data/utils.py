"""Conversion of class schemas into table schemas."""
from __future__ import annotations

from typing import Any

import kerlox_glue as glue
from kerlox_data.connections.constants import PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY

# Property type names -> column types (anything else, e.g. a class name, is ``object``).
COLUMN_TYPES: dict[str, Any] = {
    "string": str, "str": str, "text": str,
    "integer": int, "int": int,
    "number": float, "float": float,
    "boolean": bool, "bool": bool,
    "object": dict, "dict": dict,
    "array": list, "list": list,
}


def object_schema_to_glue_schema(object_schema: Any, is_lakehouse_only: bool = False) -> glue.Schema:
    """A table schema with the two partition keys and one column per live property
    (named by its key, which is the field id once an executor processed the schema)."""
    title = object_schema.title
    columns = [
        glue.PropertySchema(name=PRIMARY_PARTITION_KEY, type=str, required=True),
        glue.PropertySchema(name=SECONDARY_PARTITION_KEY, type=str, required=True),
    ]
    required = set(getattr(object_schema, "required", None) or [])
    for key, prop in (object_schema.properties or {}).items():
        if prop.is_deleted:
            continue
        columns.append(glue.PropertySchema(name=key, type=COLUMN_TYPES.get(prop.type or "", object),
                                           required=key in required, default=prop.default))
    return glue.Schema(
        name=title, version="", properties=columns,
        constraints=[glue.PrimaryKeyConstraint(name=f"pk_{title.lower()}",
                                               fields=[PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY])],
        is_lakehouse_only=is_lakehouse_only,
    )
