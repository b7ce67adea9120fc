"""Class schemas: ``ObjectSchema`` with its ``PropertyData`` properties."""
from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class PropertyData(BaseModel):
    """One property of a class schema. ``type`` is a primitive type name
    ("string", "integer", "number", "boolean", "object", "array", "datetime",
    "any") or the name of another class."""

    model_config = ConfigDict(extra="allow")

    title: str | None = None
    type: str | None = None
    description: str | None = None
    field_name: str | None = None
    field_id: str | None = None
    is_deleted: bool = False
    default: Any = None
    items: Any = None
    options: Any = None
    read_only: bool = False


class ObjectSchema(BaseModel):
    """A class schema. ``meta_class`` decides how the class is stored
    (``MetaClasses``); ``class_schema_type`` is a ``SchemaTypes`` value."""

    model_config = ConfigDict(extra="allow")

    title: str
    description: str | None = None
    type: str = "object"
    meta_class: str | None = None
    class_schema_type: str | None = None
    properties: dict[str, PropertyData] | None = None
    required: list[str] | None = None
    additional_properties: bool = False
