"""Schema types and version markers of the framework."""
from enum import Enum


class SchemaTypes(str, Enum):
    """Where a class schema comes from."""

    TYPE = "TYPE"
    CORE = "CORE"
    CONTRIB = "CONTRIB"
    USER = "USER"


class Versions(str, Enum):
    """Version markers of class and object versions inside metadata.

    Not interchangeable with ``kerlox_glue.Version.LATEST`` (the query
    vocabulary's marker); the two have different values on purpose.
    """

    LATEST = "latest"


# Re-exported for convenience; their home is kerlox_utils.models.data_models.enums.
from kerlox_utils.models.data_models.enums import BaseClasses, MetaClasses  # noqa: E402,F401
