"""The base of every model class."""
from __future__ import annotations

from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict, PrivateAttr

import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_models.querysets.queryset import DoesNotExist, MultipleObjectsReturned, QueryManagerDescriptor
from kerlox_utils.models.data_models.address import Address
from kerlox_utils.models.data_models.metadata import Metadata


class Model(BaseModel):
    """A stored object's model. Besides its fields an instance carries its object
    id and, once stored or loaded, its metadata. Built with keyword arguments;
    the keywords ``_object_id``, ``_metadata`` and the partition keys are taken
    as the object's id and metadata, not as fields.

    The class's table is its ``__name__`` unless ``__table_name__`` is set.
    """

    model_config = ConfigDict(extra="ignore", arbitrary_types_allowed=True, validate_by_name=True,
                              validate_by_alias=True, serialize_by_alias=True)

    objects: ClassVar[QueryManagerDescriptor] = QueryManagerDescriptor()
    DoesNotExist: ClassVar[type] = DoesNotExist
    MultipleObjectsReturned: ClassVar[type] = MultipleObjectsReturned
    __table_name__: ClassVar[str | None] = None
    __class_version__: ClassVar[Any] = None
    __schema_type__: ClassVar[Any] = None
    __object_schema__: ClassVar[Any] = None

    _object_id: str | None = PrivateAttr(default=None)
    _metadata: Metadata | None = PrivateAttr(default=None)
    _using: str | None = PrivateAttr(default=None)

    def __init__(self, **data: Any) -> None:
        object_id = data.pop("_object_id", None)  # also PRIMARY_PARTITION_KEY
        data.pop(PRIMARY_PARTITION_KEY, None)
        data.pop(SECONDARY_PARTITION_KEY, None)
        metadata = data.pop(METADATA_KEY, None)
        super().__init__(**data)
        if isinstance(metadata, dict):
            metadata = Metadata(**metadata)
        elif metadata is not None and not isinstance(metadata, Metadata):
            raise TypeError(f"_metadata must be a mapping or Metadata, got {type(metadata).__name__}")
        self._metadata = metadata
        self._object_id = object_id or (metadata.object_id if metadata else None)

    # -- identity -------------------------------------------------------------
    @classmethod
    def table_name(cls) -> str:
        return cls.__table_name__ or cls.__name__

    @classmethod
    def _from_row(cls, row: dict[str, Any], using: str | None = None) -> "Model":
        instance = cls(**row)
        instance._using = using
        return instance

    @property
    def object_id(self) -> str | None:
        return self._object_id

    def get_metadata(self) -> Metadata | None:
        return self._metadata

    @property
    def address(self) -> Address:
        if self._metadata is not None:
            return self._metadata.address
        return Address(class_name=self.table_name(), object_id=self._object_id)

    # -- writes ---------------------------------------------------------------
    def _mutation(self) -> Any:
        from kerlox_models.classes.glue_utils import model_to_data
        record = model_to_data(self)
        reference = glue.SchemaReference(name=self.table_name(), version=glue.Version.LATEST)
        if self._metadata is not None and self._object_id:
            return glue.UpdateData(schema=reference, data=record)
        return glue.InsertData(schema=reference, data=[record])

    def _refresh(self, saved: list[dict[str, Any]]) -> None:
        row = saved[-1]
        self._metadata = Metadata(**row[METADATA_KEY])
        self._object_id = row[PRIMARY_PARTITION_KEY]

    def save(self) -> "Model":
        from kerlox_models.querysets.executor import build_command, run_command
        self._refresh(run_command(build_command(self._mutation())))
        return self

    async def asave(self) -> "Model":
        from kerlox_models.querysets.executor import arun_command, build_command
        self._refresh(await arun_command(build_command(self._mutation())))
        return self

    def _deletion(self) -> Any:
        if not self._object_id:
            raise ValueError(f"{type(self).__name__} object has no object id: it was never stored")
        return glue.DeleteData(schema=glue.SchemaReference(name=self.table_name(), version=glue.Version.LATEST),
                               object_id=self._object_id)

    def delete(self) -> None:
        from kerlox_models.querysets.executor import build_command, run_command
        self._refresh(run_command(build_command(self._deletion())))

    async def adelete(self) -> None:
        from kerlox_models.querysets.executor import arun_command, build_command
        self._refresh(await arun_command(build_command(self._deletion())))
