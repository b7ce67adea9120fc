"""The schemas registry handed to migration executors and data migrations."""
from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

from kerlox_models.classes.builder import build_model_class
from kerlox_models.registry import register_model_class, unregister_model_class
from kerlox_utils.models.data_models.schema import ObjectSchema


@dataclass
class RegisteredClass:
    class_name: str
    object_schema: ObjectSchema
    schema_type: Any
    class_version: Any


class BaseMigrationSchemas(ABC):
    @abstractmethod
    def register_model_version(self, class_name: str, class_version: Any) -> None: ...

    @abstractmethod
    def register_model(self, class_name: str, object_schema: ObjectSchema, schema_type: Any,
                       class_version: Any) -> None: ...

    @abstractmethod
    def compile_buffered_classes(self) -> None: ...

    @abstractmethod
    def get_model(self, name: str) -> Any: ...

    @abstractmethod
    def unregister_model(self, name: str) -> None: ...


class DefaultMigrationSchemas(BaseMigrationSchemas):
    """Registry of the model classes known to one migration run.

    ``register_model`` queues a class; ``compile_buffered_classes`` builds a model
    class for every queued class (a later registration of a name replaces the
    earlier one) and makes it known to the model layer (``ReferenceLoader``).
    ``register_model_version`` records a class version without a model.
    ``get_model`` raises ``LookupError`` for a name without a compiled model.
    """

    def __init__(self) -> None:
        self._pending: dict[str, RegisteredClass] = {}
        self._classes: dict[str, RegisteredClass] = {}
        self._models: dict[str, Any] = {}
        self._versions: dict[str, Any] = {}

    def register_model_version(self, class_name: str, class_version: Any) -> None:
        self._versions[class_name] = class_version

    def register_model(self, class_name: str, object_schema: ObjectSchema, schema_type: Any,
                       class_version: Any) -> None:
        if not isinstance(object_schema, ObjectSchema):
            raise TypeError(f"register_model expects an ObjectSchema, got {type(object_schema).__name__}")
        self._pending.pop(class_name, None)
        self._pending[class_name] = RegisteredClass(class_name, object_schema, schema_type, class_version)
        self._versions[class_name] = class_version

    def compile_buffered_classes(self) -> None:
        pending, self._pending = self._pending, {}
        for name, registered in pending.items():
            model = build_model_class(name, registered.object_schema, registered.class_version,
                                      registered.schema_type)
            self._classes[name] = registered
            self._models[name] = model
            register_model_class(model)

    def get_model(self, name: str) -> Any:
        try:
            return self._models[name]
        except KeyError:
            raise LookupError(f"No model is registered for class {name!r}: a migration run gives a class its model "
                              "when it applies a migration that creates or updates the class (CreateClass, "
                              "UpdateClass) or replays one applied before, and takes it away with DeleteClass"
                              ) from None

    def unregister_model(self, name: str) -> None:
        self._models.pop(name, None)
        self._classes.pop(name, None)
        self._pending.pop(name, None)
        self._versions.pop(name, None)
        unregister_model_class(name)

    # -- introspection (tests, demos) ----------------------------------------
    def has_model(self, name: str) -> bool:
        return name in self._models

    def get_version(self, name: str) -> Any:
        return self._versions.get(name)

    def get_schema(self, name: str) -> ObjectSchema | None:
        registered = self._classes.get(name) or self._pending.get(name)
        return registered.object_schema if registered else None

    def model_names(self) -> list[str]:
        return list(self._models)

    def pending_names(self) -> list[str]:
        return list(self._pending)
