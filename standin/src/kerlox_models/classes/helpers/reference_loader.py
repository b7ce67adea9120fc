"""Loading the object that a reference points at."""
from __future__ import annotations

from typing import Any

from kerlox_data.lakehouse import is_latest_marker
from kerlox_utils.models.data_models.reference import Reference


class ReferenceLoader:
    """``ReferenceLoader(reference).load_reference(using=...)`` loads the referenced
    object version (the newest live one when the reference names no concrete
    version) as an instance of the compiled model of its class, or of an open
    generic model when no model is compiled for it."""

    def __init__(self, reference: Reference | dict[str, Any]) -> None:
        if isinstance(reference, dict):
            reference = Reference(**reference)
        if not isinstance(reference, Reference):
            raise TypeError(f"ReferenceLoader expects a Reference, got {type(reference).__name__}")
        self.reference = reference

    def _queryset(self, using: str | None):
        from kerlox_models.classes.builder import generic_model_class
        from kerlox_models.registry import get_model_class
        ref = self.reference.ref
        if not ref.object_id:
            raise ValueError(f"Reference to {ref.class_name!r} names no object")
        model_class = get_model_class(ref.class_name) or generic_model_class(ref.class_name)
        lookups: dict[str, Any] = {"_address__object_id": ref.object_id}
        if ref.object_version and not is_latest_marker(ref.object_version):
            lookups["_address__object_version"] = ref.object_version
        return model_class.objects.using(using).get(**lookups)

    def load_reference(self, using: str | None = None) -> Any:
        return self._queryset(using).execute()

    async def aload_reference(self, using: str | None = None) -> Any:
        return await self._queryset(using).aexecute()
