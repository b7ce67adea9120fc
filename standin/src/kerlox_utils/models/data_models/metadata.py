"""Metadata of one stored object version."""
from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict

from kerlox_utils.models.data_models.address import Address
from kerlox_utils.models.data_models.reference import Reference
from kerlox_utils.models.enums import SchemaTypes


class Metadata(BaseModel):
    """Metadata of an object version. The data layer stamps ``object_version``,
    ``prior_version``, ``next_version``, ``class_name``, ``class_version`` and the
    timestamps when it writes a version."""

    model_config = ConfigDict(extra="allow")

    object_id: str | None = None
    object_version: str | None = None
    prior_version: str | None = None
    next_version: str | None = None
    class_name: str | None = None
    class_version: str | None = None
    created_at: float | None = None
    updated_at: float | None = None
    is_deleted: bool = False
    class_schema_reference: Reference | None = None
    class_meta_schema_reference: Reference | None = None
    class_schema_type: SchemaTypes | str | None = None
    transaction: Reference | None = None

    @property
    def address(self) -> Address:
        """The address of the object version this metadata describes."""
        class_name = self.class_name
        if not class_name and self.class_schema_reference is not None:
            class_name = self.class_schema_reference.ref.class_name
        if not class_name:
            raise ValueError("Metadata names no class: cannot form an address")
        return Address(class_name=class_name, class_version=self.class_version,
                       object_id=self.object_id, object_version=self.object_version)

    def to_json_dict(self) -> dict[str, Any]:
        import json
        return json.loads(self.model_dump_json())
