"""References to stored objects (hashable: used as set members)."""
from __future__ import annotations

from pydantic import BaseModel, ConfigDict

from kerlox_utils.models.data_models.address import Address


class ReferenceData(BaseModel):
    """What a reference points at; accepts the entries of an ``Address`` dump."""

    model_config = ConfigDict(frozen=True, extra="forbid")

    kind: str = "resource"
    class_name: str
    class_version: str | None = None
    object_id: str | None = None
    object_version: str | None = None

    def to_address(self) -> Address:
        return Address(**self.model_dump())


class Reference(BaseModel):
    model_config = ConfigDict(frozen=True, extra="forbid")

    ref: ReferenceData

    @classmethod
    def to(cls, address: Address) -> "Reference":
        return cls(ref=ReferenceData(**address.model_dump()))
