"""Loading and enriching the application's JSON class schemas."""
import json
import sys

import pytest

from kerlox.configs.main import settings
from kerlox.migration import schema_sources
from kerlox.migration.migration_records import ClassSchema, ModuleTypes
from kerlox.migration.schema_sources import BaseClassSchemaLoader, JsonClassSchemaLoader


def write_schemas(directory, *titles):
    directory.mkdir(parents=True, exist_ok=True)
    for title in titles:
        (directory / f"{title}.json").write_text(json.dumps({"title": title, "properties": {"name": {"type": "string"}}}))
    return directory


@pytest.fixture
def framework(tmp_path, monkeypatch):
    """Type and core schema directories, and two contribs: a package and a plain module."""
    monkeypatch.setattr(schema_sources, "TYPE_SCHEMAS_PATH", write_schemas(tmp_path / "types", "Money"))
    monkeypatch.setattr(schema_sources, "CORE_SCHEMAS_PATH", write_schemas(tmp_path / "core", "Person"))
    contribs = tmp_path / "contribs"
    write_schemas(contribs / "shop" / "models", "Order")
    (contribs / "shop" / "__init__.py").write_text("")
    (contribs / "shop" / "apps.py").write_text("class Config: pass\n")
    write_schemas(contribs / "models", "Invoice")
    (contribs / "billing.py").write_text("class Config: pass\n")
    monkeypatch.syspath_prepend(str(contribs))
    monkeypatch.setattr(settings, "CONTRIBS", ["shop.Config", "billing.Config"])
    yield write_schemas(tmp_path / "app", "Car", "Garage")
    for name in ("shop", "shop.apps", "billing"):
        sys.modules.pop(name, None)


def test_yields_the_enriched_application_schemas(framework):
    records = list(JsonClassSchemaLoader(framework).iter_app_schemas())
    assert [(r.object_schema.title, r.type) for r in records] == [("Car", ModuleTypes.APP), ("Garage", ModuleTypes.APP)]
    assert all(type(r) is ClassSchema for r in records)
    assert records[0].object_schema.class_schema_type == "USER"  # enriched by the framework


class Spy(JsonClassSchemaLoader):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events = []

    @staticmethod
    def _load_schemas(schemas_path):
        Spy.loaded.append(schemas_path)
        return JsonClassSchemaLoader._load_schemas(schemas_path)

    def enrich_configs(self, **sets):
        self.events.append({name: [s.title for s in schemas] for name, schemas in sets.items()})
        return super().enrich_configs(**sets)


def test_loads_lazily_in_order_and_anew_each_iteration(framework, tmp_path):
    Spy.loaded = []
    loader = Spy(framework, ModuleTypes.CONTRIB)
    iterator = loader.iter_app_schemas()
    assert (Spy.loaded, loader.events, "shop" in sys.modules) == ([], [], False)
    first = next(iterator)
    assert Spy.loaded == [tmp_path / "types", tmp_path / "core", tmp_path / "contribs" / "shop" / "models",
                          tmp_path / "contribs" / "models", framework]
    assert loader.events == [{"type_schemas": ["Money"], "core_schemas": ["Person"],
                              "contrib_schemas": ["Order", "Invoice"], "user_schemas": ["Car", "Garage"]}]
    loader.module_type = ModuleTypes.CORE  # read for every record
    assert (first.type, next(iterator).type) == (ModuleTypes.CONTRIB, ModuleTypes.CORE)
    write_schemas(framework, "Zoo")
    assert [r.object_schema.title for r in loader.iter_app_schemas()] == ["Car", "Garage", "Zoo"]
    assert len(loader.events) == 2


def test_faulty_contrib_entry_fails_after_type_and_core_were_read(framework, tmp_path):
    Spy.loaded = []
    settings.CONTRIBS = ["shop"]
    with pytest.raises(ValueError, match="^need more than 1 value to unpack$"):
        next(Spy(framework).iter_app_schemas())
    assert Spy.loaded == [tmp_path / "types", tmp_path / "core"]


@pytest.mark.parametrize("result, error, message", [
    (([], [], []), ValueError, "^need more than 3 values to unpack$"),
    (([], [], [], [], []), ValueError, r"^too many values to unpack \(expected 4\)$"),
    (iter([[], [], [], [], []]), ValueError, r"^too many values to unpack \(expected 4\)$"),
    (iter([[]]), ValueError, "^need more than 1 value to unpack$"),
    (([], [], [], ()), TypeError, "^Expected list, got tuple$"),
    (([], [], [], type("L", (list,), {})()), TypeError, "^Expected list, got L$"),
    (([], [], [], None), TypeError, "not iterable"),
])
def test_enrichment_result_is_unpacked_and_checked(framework, result, error, message):
    class Odd(JsonClassSchemaLoader):
        def enrich_configs(self, **sets):
            return result

    with pytest.raises(error, match=message):
        list(Odd(framework).iter_app_schemas())


def test_empty_result_and_defaults(framework):
    class Empty(JsonClassSchemaLoader):
        def _enriched_user_schemas(self):
            return []

    assert list(Empty(framework).iter_app_schemas()) == []
    loader = JsonClassSchemaLoader(schemas_root_path=framework)
    assert loader.module_type is ModuleTypes.APP and vars(loader) == {
        "schemas_root_path": framework, "module_type": ModuleTypes.APP}
    with pytest.raises(TypeError, match="abstract"):
        BaseClassSchemaLoader()
    assert JsonClassSchemaLoader.__mro__[1:3] == (schema_sources.EnrichSchemasMixin, BaseClassSchemaLoader)
