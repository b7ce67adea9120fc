"""bench/schema_loader.py: the class-schema loader's iteration (iter_app_schemas), native against plain Python.

A run iterates one loader's schemas to the end: the four schema sets are read and enriched at the first item, then
each enriched application schema is paired with the loader's module type.
"""
import json
import tempfile
from pathlib import Path
from types import SimpleNamespace

import harness
from python import schema_sources as rendering

from kerlox.configs.main import settings
from kerlox.migration import schema_sources as native
from kerlox.migration.migration_records import ModuleTypes

SIZES = (100, 1000, 10_000)  # application schemas a loader reads, on the stand-in up to 1,000
RUNS = 10_000  # schemas read per timing of the system's own work: a short iteration is repeated
SIDES = harness.sides(rendering, native)
# How the own-work lines lay out the loader they read: as its constructor fills it, or another dictionary.
SAME, OTHER = LAYOUTS = ("same layout", "other layout")


def schema_files(directory, count):
    directory.mkdir()
    for number in range(count):
        schema = {"title": f"Part{number}", "properties": {"name": {"type": "string"},
                                                          "count": {"type": "integer"}}}
        (directory / f"part_{number:05d}.json").write_text(json.dumps(schema))


def iterating(loader, times=1):
    def run():
        for _ in range(times):
            schemas = list(loader.iter_app_schemas())
        return schemas
    return run


def compare_loaders(label, loaders, repeats):
    harness.check_same(f"the schemas of {label}", {side: iterating(loader)() for side, loader in loaders.items()})
    harness.compare(label, {side: harness.ready(iterating(loader)) for side, loader in loaders.items()}, repeats)


def on_stand_in(root, repeats):
    print("On the stand-in framework:")
    for count in SIZES[:2]:
        directory = root / f"schemas_{count}"
        schema_files(directory, count)
        compare_loaders(f"schema loader, {count} schemas",
                        {side: module.JsonClassSchemaLoader(directory) for side, module in SIDES.items()}, repeats)


def own_work(repeats):
    """The same iteration with every outside object replaced by a stand-in that does nothing: the schema builder
    answers each directory's list, enrichment answers the application's list as the enriched one."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    directory = harness.Nothing()
    directory.parent = directory  # Path(file).parent / "models"
    contrib = SimpleNamespace(__file__="contrib/apps.py")
    for count, layout in [(count, layout) for count in SIZES for layout in LAYOUTS]:
        application = [SimpleNamespace(title=f"Part{number}") for number in range(count)]
        sets = {"types": [SimpleNamespace(title="Text")], "core": [SimpleNamespace(title="Object")],
                directory: [SimpleNamespace(title="Contrib")], "application": application}
        enrich = harness.Nothing(([], [], [], application))
        outside = dict(BuildSchemasManager=SimpleNamespace(load_schemas_from_path=sets.__getitem__),
                       TYPE_SCHEMAS_PATH="types", CORE_SCHEMAS_PATH="core",
                       settings=SimpleNamespace(CONTRIBS=["contrib.apps.Config", "contrib.apps.Other"]),
                       importlib=harness.module("importlib", import_module=harness.Nothing(contrib)),
                       Path=harness.Nothing(directory), ClassSchema=SimpleNamespace)
        loaders = {}
        for side, module in SIDES.items():
            loader = module.JsonClassSchemaLoader("application", ModuleTypes.APP)
            if layout == SAME:
                loader.enrich_configs = enrich
            else:
                # Filled in another order, after another attribute.
                loader.__dict__ = {"note": None, "enrich_configs": enrich, "module_type": ModuleTypes.APP,
                                   "schemas_root_path": "application"}
            loaders[side] = loader
        shape = "" if layout == SAME else f", {layout}"
        times = RUNS // count
        repeated = f" x{times}" if times > 1 else ""
        with harness.patched(SIDES.values(), **outside):
            harness.check_same(f"the schemas of {count}",
                               {side: iterating(loader)() for side, loader in loaders.items()})
        # Measured with a record that costs nothing to make: the check has seen the records made right.
        with harness.patched(SIDES.values(), **dict(outside, ClassSchema=harness.Nothing())):
            harness.compare(f"own work: schema loader, {count} schemas{repeated}{shape}",
                            {side: harness.ready(iterating(loader, times)) for side, loader in loaders.items()},
                            repeats)


def main():
    options = harness.arguments(__doc__, repeats=7)
    if "stand-in" in options.sections:
        with tempfile.TemporaryDirectory() as root, settings.override(CONTRIBS=[]):
            on_stand_in(Path(root), options.repeats)
    if "own-work" in options.sections:
        own_work(options.repeats)


if __name__ == "__main__":
    main()
