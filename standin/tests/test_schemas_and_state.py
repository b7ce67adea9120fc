import asyncio
import json

import pytest

from kerlox.configs.constants import CORE_SCHEMAS_PATH, TYPE_SCHEMAS_PATH
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.state_executor import AsyncStateMigrationExecutor, StateMigrationExecutor
from kerlox.migration.utils import contrib_to_module_root_path, map_module_type_to_schema_type
from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager
from kerlox_models.schemas.manager import BuildSchemasManager, SchemaLoadError
from kerlox_models.schemas.mixins.enrich_schemas_mixin import EnrichSchemasMixin, SchemaEnrichmentError
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes, Versions


def test_load_and_enrich(tmp_path):
    (tmp_path / "b.json").write_text(json.dumps({"title": "Person", "properties": {"pet": {"type": "Pet"}}}))
    (tmp_path / "a.json").write_text(json.dumps([{"properties": {"name": {"type": "string"}}}]))
    user = BuildSchemasManager.load_schemas_from_path(tmp_path)
    assert [s.title for s in user] == ["a", "Person"]
    assert BuildSchemasManager.load_schemas_from_path(tmp_path / "missing") == []
    types = BuildSchemasManager.load_schemas_from_path(TYPE_SCHEMAS_PATH)
    core = BuildSchemasManager.load_schemas_from_path(CORE_SCHEMAS_PATH)
    with pytest.raises(SchemaEnrichmentError):  # Pet is not defined anywhere
        EnrichSchemasMixin().enrich_configs(type_schemas=types, core_schemas=core, contrib_schemas=[],
                                            user_schemas=user)
    pet = ObjectSchema(title="Pet")
    _, _, contrib, enriched = EnrichSchemasMixin().enrich_configs(
        type_schemas=types, core_schemas=core, contrib_schemas=[pet], user_schemas=user)
    assert contrib[0].meta_class == "ClassObject" and contrib[0].class_schema_type == "CONTRIB"
    assert enriched[1].properties["pet"].field_id == "pet" and enriched[1].class_schema_type == "USER"
    assert user[1].class_schema_type is None  # inputs are not changed
    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(SchemaLoadError):
        BuildSchemasManager.load_schemas_from_path(tmp_path)


def test_state_executor_replays_with_latest_versions():
    HistoricalSchemaVersionManager().register_last_version("Person", "v7")
    schemas = DefaultMigrationSchemas()
    state = StateMigrationExecutor(schemas, do_fetch_latest_version=True)
    person = ObjectSchema(title="Person", properties={"name": {"type": "string"}})
    state.create_class(schemas, "Person", person, SchemaTypes.USER)
    state.create_class(schemas, "Money", ObjectSchema(title="Money"), SchemaTypes.TYPE)
    state.create_class(schemas, "Pet", ObjectSchema(title="Pet"), SchemaTypes.USER)
    assert state._buffer and schemas.get_version("Money") == ""
    state.flush_buffer()
    assert state._buffer == [] and schemas.get_version("Person") == "v7"
    assert schemas.get_version("Pet") == Versions.LATEST
    assert schemas.get_model("Person")(name="x").name == "x"
    state.delete_class(schemas, "Pet", SchemaTypes.USER)
    with pytest.raises(LookupError):
        schemas.get_model("Pet")

    async def replay():
        other = AsyncStateMigrationExecutor(schemas, do_fetch_latest_version=True)
        other.update_class(schemas, "Person", ObjectSchema(title="Person"), SchemaTypes.USER)
        await other.flush_buffer()
        return schemas.get_model("Person")

    assert "name" not in asyncio.run(replay()).model_fields


def test_forward_schema_and_clean_data_annotations():
    schemas = DefaultMigrationSchemas()
    state = StateMigrationExecutor(schemas)
    person = ObjectSchema(title="Person", required=["name"],
                          properties={"name": {"type": "string"}, "age": {"type": "integer"}})
    state.forward_schema(schemas, "Person", person, SchemaTypes.USER)
    fields = schemas.get_model("Person").model_fields
    assert fields["name"].annotation is str and fields["age"].annotation == (int | None)
    state.forward_schema(schemas, "Person", SchemaTypes.USER)
    assert not schemas.has_model("Person")


def test_migration_utils(tmp_path, monkeypatch):
    package = tmp_path / "my_contrib"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "apps.py").write_text("class Config: pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert contrib_to_module_root_path("my_contrib.apps.Config") == package.resolve()
    assert map_module_type_to_schema_type("APP") is SchemaTypes.USER
    with pytest.raises(ValueError, match="Unknown module type: X"):
        map_module_type_to_schema_type("X")
