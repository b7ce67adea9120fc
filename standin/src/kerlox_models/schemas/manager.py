"""Reading JSON class-schema files."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from pydantic import ValidationError

from kerlox_utils.models.data_models.schema import ObjectSchema


class SchemaLoadError(ValueError):
    """A class-schema file could not be read or is not a valid class schema."""


class BuildSchemasManager:
    """``load_schemas_from_path(directory)`` reads every ``*.json`` file under the
    directory (subdirectories included), in path order. A file holds one class
    schema (a JSON object) or a list of them; a schema without ``title`` takes the
    file's stem. A directory that does not exist holds no schemas."""

    @staticmethod
    def load_schemas_from_path(directory: Any) -> list[ObjectSchema]:
        path = Path(directory)
        if not path.exists():
            return []
        if not path.is_dir():
            raise NotADirectoryError(f"Class-schema path is not a directory: {path}")
        schemas: list[ObjectSchema] = []
        for file in sorted(path.rglob("*.json")):
            try:
                content = json.loads(file.read_text(encoding="utf-8"))
            except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
                raise SchemaLoadError(f"Cannot read class schema {file}: {error}") from error
            items = content if isinstance(content, list) else [content]
            for item in items:
                if not isinstance(item, dict):
                    raise SchemaLoadError(f"{file}: a class schema must be a JSON object")
                item = {"title": file.stem, **item}
                try:
                    schemas.append(ObjectSchema(**item))
                except ValidationError as error:
                    raise SchemaLoadError(f"{file}: invalid class schema: {error}") from error
        return schemas
