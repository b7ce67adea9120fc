"""Addresses of stored objects.

Text form: ``<kind>#<class_name>[@<class_version>][/<object_id>[@<object_version>]]``,
e.g. ``resource#Migration`` or ``resource#Person@v1/42@v7``.
"""
from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class Address(BaseModel):
    model_config = ConfigDict(extra="forbid")

    kind: str = "resource"
    class_name: str
    class_version: str | None = None
    object_id: str | None = None
    object_version: str | None = None

    @staticmethod
    def _split_version(text: str, what: str) -> tuple[str, str | None]:
        if "@" in text:
            name, version = text.split("@", 1)
            if not name or not version:
                raise ValueError(f"Invalid {what} in address: {text!r}")
            return name, version
        if not text:
            raise ValueError(f"Empty {what} in address")
        return text, None

    @classmethod
    def from_string(cls, text: str) -> "Address":
        if not isinstance(text, str):
            raise TypeError(f"Address text must be str, got {type(text).__name__}")
        if "#" not in text:
            raise ValueError(f"Address {text!r} has no '#' between kind and class name")
        kind, rest = text.split("#", 1)
        if not kind:
            raise ValueError(f"Address {text!r} has an empty kind")
        class_part, _, object_part = rest.partition("/")
        class_name, class_version = cls._split_version(class_part, "class name")
        object_id = object_version = None
        if object_part:
            object_id, object_version = cls._split_version(object_part, "object id")
        return cls(kind=kind, class_name=class_name, class_version=class_version,
                   object_id=object_id, object_version=object_version)

    def to_string(self) -> str:
        text = f"{self.kind}#{self.class_name}"
        if self.class_version:
            text += f"@{self.class_version}"
        if self.object_id:
            text += f"/{self.object_id}"
            if self.object_version:
                text += f"@{self.object_version}"
        return text

    def __str__(self) -> str:
        return self.to_string()
