"""Building model classes from class schemas."""
from __future__ import annotations

import copy
import datetime
from typing import Any

from pydantic import ConfigDict, Field, create_model

from kerlox_models.classes.model import Model

PRIMITIVE_TYPES: dict[str, Any] = {
    "string": str, "str": str, "text": str,
    "integer": int, "int": int,
    "number": float, "float": float,
    "boolean": bool, "bool": bool,
    "object": dict[str, Any], "dict": dict[str, Any],
    "array": list[Any], "list": list[Any],
    "datetime": datetime.datetime, "date": datetime.date,
    "any": Any,
}

_generic_models: dict[str, type[Model]] = {}


class OpenModel(Model):
    """A model that keeps fields it does not declare."""

    model_config = ConfigDict(extra="allow")


def property_annotation(prop: Any) -> Any:
    """Python type of a property; a class name (a reference) gives ``Any``."""
    return PRIMITIVE_TYPES.get(prop.type or "any", Any)


def build_model_class(class_name: str, object_schema: Any, class_version: Any = None,
                      schema_type: Any = None) -> type[Model]:
    """A ``Model`` subclass named ``class_name`` with one field per live property
    (optional unless listed in the schema's ``required``)."""
    required = set(object_schema.required or [])
    reserved = set(dir(Model))
    fields: dict[str, Any] = {}
    for key, prop in (object_schema.properties or {}).items():
        if prop.is_deleted:
            continue
        if key.startswith("_"):
            raise ValueError(f"Property {key!r} of class {class_name!r}: names may not start with '_'")
        annotation = property_annotation(prop)
        python_name = f"{key}_" if key in reserved else key
        alias = key if python_name != key else None
        if key in required and prop.default is None:
            fields[python_name] = (annotation, Field(..., alias=alias))
        else:
            if annotation is not Any:
                annotation = annotation | None
            fields[python_name] = (annotation, Field(default=copy.deepcopy(prop.default), alias=alias))
    base = OpenModel if getattr(object_schema, "additional_properties", False) else Model
    model_class = create_model(class_name, __base__=base, **fields)
    model_class.__class_version__ = class_version
    model_class.__schema_type__ = schema_type
    model_class.__object_schema__ = object_schema
    return model_class


def generic_model_class(class_name: str) -> type[Model]:
    """An open model (keeps every field it is given) for a class without a compiled model."""
    if class_name not in _generic_models:
        model_class = create_model(class_name, __base__=OpenModel)
        _generic_models[class_name] = model_class
    return _generic_models[class_name]
