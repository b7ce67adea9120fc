"""Enrichment of the four sets of class schemas."""
from __future__ import annotations

from typing import Any

from kerlox_models.classes.builder import PRIMITIVE_TYPES
from kerlox_utils.models.data_models.enums import MetaClasses
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes


class SchemaEnrichmentError(ValueError):
    """The class schemas are inconsistent."""


class EnrichSchemasMixin:
    """``enrich_configs(type_schemas=, core_schemas=, contrib_schemas=, user_schemas=)``
    returns the four sets enriched, as a tuple of four new lists of new schemas:

    * ``class_schema_type`` defaults to the set's ``SchemaTypes`` value;
    * contrib and user classes default to the meta class ``ClassObject``;
    * each property's ``title``, ``field_name`` and ``field_id`` default to its key;
    * a title defined twice, or a property (or array item) whose type is neither a
      primitive type nor a class of the four sets, is an error.
    """

    def enrich_configs(self, *, type_schemas: list[ObjectSchema], core_schemas: list[ObjectSchema],
                       contrib_schemas: list[ObjectSchema], user_schemas: list[ObjectSchema]) -> tuple:
        sets = [(type_schemas, SchemaTypes.TYPE), (core_schemas, SchemaTypes.CORE),
                (contrib_schemas, SchemaTypes.CONTRIB), (user_schemas, SchemaTypes.USER)]
        seen: dict[str, SchemaTypes] = {}
        for schemas, schema_type in sets:
            for schema in schemas:
                if schema.title in seen:
                    raise SchemaEnrichmentError(f"Class {schema.title!r} ({schema_type.value}) is already "
                                                f"defined by the {seen[schema.title].value} schemas")
                seen[schema.title] = schema_type
        enriched = []
        for schemas, schema_type in sets:
            enriched.append([self._enrich(schema, schema_type, seen) for schema in schemas])
        return tuple(enriched)

    @staticmethod
    def _check_type(type_name: Any, where: str, known: dict[str, Any]) -> None:
        if type_name is None or type_name in PRIMITIVE_TYPES or type_name in known:
            return
        raise SchemaEnrichmentError(f"{where} has unknown type {type_name!r}")

    def _enrich(self, schema: ObjectSchema, schema_type: SchemaTypes, known: dict[str, Any]) -> ObjectSchema:
        schema = schema.model_copy(deep=True)
        if schema.class_schema_type is None:
            schema.class_schema_type = schema_type.value
        if schema.meta_class is None and schema_type in (SchemaTypes.CONTRIB, SchemaTypes.USER):
            schema.meta_class = MetaClasses.CLASS_OBJECT.value
        for key, prop in (schema.properties or {}).items():
            where = f"Property {key!r} of class {schema.title!r}"
            self._check_type(prop.type, where, known)
            if isinstance(prop.items, dict):
                self._check_type(prop.items.get("type"), f"{where} (items)", known)
            prop.title = prop.title or key
            prop.field_name = prop.field_name or key
            prop.field_id = prop.field_id or key
        return schema
