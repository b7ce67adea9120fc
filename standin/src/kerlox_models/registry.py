"""Process-wide registry of compiled model classes, by class name."""
from __future__ import annotations

from typing import Any

MODEL_CLASSES: dict[str, Any] = {}


def register_model_class(model_class: Any) -> None:
    MODEL_CLASSES[model_class.__name__] = model_class


def unregister_model_class(name: str) -> None:
    MODEL_CLASSES.pop(name, None)


def get_model_class(name: str) -> Any | None:
    return MODEL_CLASSES.get(name)
