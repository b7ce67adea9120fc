"""bench/python/class_version_registry_mixin.py: the registration of the internal classes' versions as plain
Python."""
from kerlox.mixins import class_version_registry_mixin as native
from kerlox_data.connections.historical.schema_version_manager import (
    AsyncHistoricalSchemaVersionManager, HistoricalSchemaVersionManager)

_INTERNAL_CLASSES = ("Object", "Transaction", "Metadata", "Reference", "Migration")


class ClassVersionRegistryMixin(native.ClassVersionRegistryMixin):
    @staticmethod
    def _register_internal_classes(schema_version_manager):
        for name in _INTERNAL_CLASSES:
            schema_version_manager.register_last_version(name, "")

    @classmethod
    def register_internal_classes(cls):
        cls._register_internal_classes(HistoricalSchemaVersionManager())

    @classmethod
    def aregister_internal_classes(cls):
        cls._register_internal_classes(AsyncHistoricalSchemaVersionManager())
