"""Names of the framework's base classes and meta classes."""
from enum import Enum


class BaseClasses(str, Enum):
    OBJECT = "Object"
    CLASS_OBJECT = "ClassObject"
    CLASS_OBJECT_META = "ClassObjectMeta"
    TRANSACTION = "Transaction"
    METADATA = "Metadata"
    REFERENCE = "Reference"
    MIGRATION = "Migration"


class MetaClasses(str, Enum):
    OBJECT = "Object"
    CLASS_OBJECT = "ClassObject"


# Classes whose class objects are stored as records of the base class ``Object``.
INTERNAL_CLASS_NAMES = frozenset(member.value for member in BaseClasses)
