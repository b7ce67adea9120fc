"""bench/python/schema_sources.py: the class-schema loader's iteration as plain Python.

The loader derives from the native class: its constructor is not part of a read and stays native.
"""
import importlib
from pathlib import Path

from kerlox.configs.constants import CORE_SCHEMAS_PATH, TYPE_SCHEMAS_PATH
from kerlox.configs.main import settings
from kerlox.migration import schema_sources as native
from kerlox.migration.migration_records import ClassSchema
from kerlox_models.schemas.manager import BuildSchemasManager


class JsonClassSchemaLoader(native.JsonClassSchemaLoader):
    def iter_app_schemas(self):
        for schema in self._enriched_user_schemas():
            yield ClassSchema(object_schema=schema, type=self.module_type)

    def _enriched_user_schemas(self):
        enrich = self.enrich_configs
        type_schemas = self._load_schemas(TYPE_SCHEMAS_PATH)
        core_schemas = self._load_schemas(CORE_SCHEMAS_PATH)
        contrib_schemas = self._load_contrib_schemas()
        user_schemas = self._load_schemas(self.schemas_root_path)
        _, _, _, enriched = enrich(type_schemas=type_schemas, core_schemas=core_schemas,
                                   contrib_schemas=contrib_schemas, user_schemas=user_schemas)
        if enriched is not None and type(enriched) is not list:
            raise TypeError(f"Expected list, got {type(enriched).__name__:.200}")
        return enriched

    @staticmethod
    def _load_schemas(schemas_path):
        return list(BuildSchemasManager.load_schemas_from_path(schemas_path))

    def _load_contrib_schemas(self):
        schemas = []
        for entry in settings.CONTRIBS:
            module_name, _ = entry.rsplit(".", 1)
            module = importlib.import_module(module_name)
            schemas.extend(self._load_schemas(Path(module.__file__).parent / "models"))
        return schemas
