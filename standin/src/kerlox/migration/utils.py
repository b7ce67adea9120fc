"""Helpers of the migration package."""
from __future__ import annotations

import importlib
from pathlib import Path
from typing import Any

from kerlox_utils.models.enums import SchemaTypes


def contrib_to_module_root_path(contrib: str) -> Path:
    """Root directory of a contrib: the directory of the module that the entry
    names without its last dotted component ("my_contrib.apps.Config" -> the
    directory holding my_contrib/apps.py; for a package, the package directory)."""
    module_name, _ = contrib.rsplit(".", 1)
    module = importlib.import_module(module_name)
    file = getattr(module, "__file__", None)
    if not file:
        raise ValueError(f"Contrib module {module_name!r} has no file")
    return Path(file).resolve().parent


def map_module_type_to_schema_type(module_type: Any) -> SchemaTypes:
    """CORE -> SchemaTypes.CORE, CONTRIB -> SchemaTypes.CONTRIB, APP -> SchemaTypes.USER."""
    mapping = {"CORE": SchemaTypes.CORE, "CONTRIB": SchemaTypes.CONTRIB, "APP": SchemaTypes.USER}
    for name, schema_type in mapping.items():
        if module_type == name:
            return schema_type
    raise ValueError(f"Unknown module type: {module_type}")
