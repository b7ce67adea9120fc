"""Main job: migrate the example application (example/garage) on the stand-in lakehouse.

One run goes through the core, then the application: forward to the first migration, a garage is
stored, forward to the latest (its data migration fills the new field), back to the first one, and
forward again on the asynchronous road. Each step says what it is about to do; after it the job shows
the migrations it ran, the application's classes and the garages as the lakehouse stores them now.
"""
import asyncio
import sys
from pathlib import Path

from kerlox.configs.main import settings
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import ModuleTypes
from kerlox.migration.schema_sources import JsonClassSchemaLoader
from kerlox.migration.script_migration_executor import (
    AsyncScriptMigrationExecutorManager, ScriptMigrationExecutorManager)
from kerlox_data.lakehouse import LAKEHOUSE

APP_ROOT = Path(__file__).resolve().parent / "garage"


def live_rows(table_name):
    """The newest stored version of each object of a table that is not deleted."""
    table = LAKEHOUSE.state.tables.get(table_name)
    return [v for v in table.versions if v.is_latest and not v.is_deleted] if table else []


def show_stored():
    """The application's class objects and its garages as the lakehouse holds them now."""
    for version in sorted(live_rows("ClassObject"), key=lambda v: v.object_id):
        print(f"  class {version.object_id}: {', '.join(version.values.get('properties') or {})}")
    garages = live_rows("Garage")
    for garage in garages:
        fields = ", ".join(f"{name}={value!r}" for name, value in garage.values.items())
        print(f"  garage {garage.values['name']!r}: {fields}")
    if not garages:
        print("  no garage stored")


def ran(results):
    """Show what a migration run did, then what is stored."""
    for result in results:
        migration = result.migration
        print(f"  {result.direction.value:<8} {migration.type.value:<7} {migration.path.name}")
    if not results:
        print("  nothing to do")
    show_stored()


def main():
    settings.APP_PATH, settings.MIGRATIONS_DIRECTORY_NAME = APP_ROOT, "migrations"
    loader = MigrationFilesLoader(migrations_dir=APP_ROOT / "migrations", module_type=ModuleTypes.APP)
    print(f"The application's latest migration is number {loader.last_migration_number}.")
    print("Its class schemas (example/garage/schemas), the classes as the latest migration leaves them, with their")
    print("schema type in brackets (USER: a class of the application itself, not of the core or of a contrib):")
    for class_schema in JsonClassSchemaLoader(APP_ROOT / "schemas").iter_app_schemas():
        schema = class_schema.object_schema
        print(f"  {schema.title} ({schema.class_schema_type}): {', '.join(schema.properties or {})}")

    schemas = DefaultMigrationSchemas()
    manager = ScriptMigrationExecutorManager(loader, DefaultMigrationExecutor(schemas))
    print("After each step: the migrations it ran, the application's classes as stored, and the stored garages.")
    print("1. Forward to the first migration, the core's and then the application's, which creates Garage and Car.")
    ran(manager.execute(1))

    print("2. Store a garage named 'North' while Garage has only a name.")
    schemas.get_model("Garage")(name="North").save()
    show_stored()

    print("3. Forward to the latest: Garage gains a capacity, which the data migration fills in the stored garage.")
    ran(manager.execute())

    print("4. Back to the first migration: Garage loses its capacity; the stored garage gets a new version without it.")
    ran(manager.execute(1, ModuleTypes.APP))

    async def forward_again():
        async_manager = AsyncScriptMigrationExecutorManager(
            loader, DefaultAsyncMigrationExecutor(DefaultMigrationSchemas()))
        await async_manager.store._init_migration_table()
        return await async_manager.execute()

    print("5. Forward again, on the asynchronous road: the capacity comes back, filled again by the data migration.")
    ran(asyncio.run(forward_again()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
