"""Main job: show the example application's migrations and class schemas through the native modules."""
import importlib
import sys
from pathlib import Path

import kerlox
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import ModuleTypes
from kerlox.migration.schema_sources import JsonClassSchemaLoader

APP_ROOT = Path(__file__).resolve().parent / "garage"
NATIVE_SUFFIX = ".cpython-310-x86_64-linux-gnu.so"


def native_modules():
    """Yield the dotted names of the installed native modules under kerlox."""
    for root in map(Path, kerlox.__path__):
        for library in sorted(root.rglob(f"*{NATIVE_SUFFIX}")):
            relative = library.relative_to(root.parent).with_name(library.name[: -len(NATIVE_SUFFIX)])
            yield ".".join(relative.parts)


def show_modules():
    print("Native modules:")
    for name in native_modules():
        module = importlib.import_module(name)
        classes = [attribute for attribute, value in vars(module).items()
                   if isinstance(value, type) and value.__module__ == name]
        print(f"  {name}: {', '.join(classes)}")


def show_migrations():
    loader = MigrationFilesLoader(migrations_dir=APP_ROOT / "migrations", module_type=ModuleTypes.APP)
    print(f"Migrations of the application (last number {loader.last_migration_number}):")
    for migration in loader:
        print(f"  {migration.number:04d} {migration.path.name}")


def show_class_schemas():
    print("Enriched class schemas of the application:")
    for class_schema in JsonClassSchemaLoader(APP_ROOT / "schemas").iter_app_schemas():
        schema = class_schema.object_schema
        fields = ", ".join(f"{key}: {prop.type}" for key, prop in (schema.properties or {}).items())
        print(f"  {schema.title} [{class_schema.type.value}, {schema.class_schema_type}, {schema.meta_class}] {fields}")


def main():
    show_modules()
    show_migrations()
    show_class_schemas()
    return 0


if __name__ == "__main__":
    sys.exit(main())
