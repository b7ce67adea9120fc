"""Conversion of model instances into data records."""
from __future__ import annotations

from typing import Any

import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY


def model_to_data(instance: Any) -> glue.Data:
    """``glue.Data`` whose ``data`` holds the instance's dump, its metadata (JSON
    form) under ``METADATA_KEY`` when it has some, and its object id under
    ``PRIMARY_PARTITION_KEY`` when it has one."""
    from kerlox_models.classes.model import Model
    if not isinstance(instance, Model):
        raise TypeError(f"model_to_data expects a Model instance, got {type(instance).__name__}")
    data: dict[str, Any] = instance.model_dump()
    metadata = instance.get_metadata()
    if metadata is not None:
        data[METADATA_KEY] = metadata.to_json_dict()
    if instance.object_id:
        data[PRIMARY_PARTITION_KEY] = instance.object_id
    return glue.Data(data=data)
