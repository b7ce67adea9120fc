"""Main job: migrate the example application (example/garage) on the stand-in lakehouse.

One run goes through the core, then the application: forward to the first migration, a garage is
stored, forward to the latest (its data migration fills the new field), back to the first one, and
forward again on the asynchronous road.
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


def show(title, results):
    print(title)
    for result in results or []:
        migration = result.migration
        print(f"  {result.direction.value:<8} {migration.type.value:<7} {migration.path.name}")
    if not results:
        print("  nothing to do")


def show_classes():
    """The application's class objects as the lakehouse holds them now."""
    stored = LAKEHOUSE.state.tables.get("ClassObject")
    live = [v for v in stored.versions if v.is_latest and not v.is_deleted] if stored else []
    for version in sorted(live, key=lambda v: v.object_id):
        print(f"  class {version.object_id}: {', '.join(sorted(version.values.get('properties') or {}))}")


def show_garages(schemas):
    for garage in schemas.get_model("Garage").objects.execute():
        print(f"  garage {garage.name!r}, capacity {getattr(garage, 'capacity', None)!r}")


def main():
    settings.APP_PATH, settings.MIGRATIONS_DIRECTORY_NAME = APP_ROOT, "migrations"
    loader = MigrationFilesLoader(migrations_dir=APP_ROOT / "migrations", module_type=ModuleTypes.APP)
    print(f"The application's latest migration is number {loader.last_migration_number}; its class schemas:")
    for class_schema in JsonClassSchemaLoader(APP_ROOT / "schemas").iter_app_schemas():
        print(f"  {class_schema.object_schema.title} ({class_schema.object_schema.class_schema_type})")

    schemas = DefaultMigrationSchemas()
    manager = ScriptMigrationExecutorManager(loader, DefaultMigrationExecutor(schemas))
    show("Forward to the first migration:", manager.execute(1))
    schemas.get_model("Garage")(name="North").save()
    show("Forward to the latest:", manager.execute())
    show_classes()
    show_garages(schemas)
    show("Back to the first migration:", manager.execute(1, ModuleTypes.APP))
    show_classes()

    async def forward_again():
        async_manager = AsyncScriptMigrationExecutorManager(
            loader, DefaultAsyncMigrationExecutor(DefaultMigrationSchemas()))
        await async_manager.store._init_migration_table()
        return await async_manager.execute()

    show("Forward again, on the asynchronous road:", asyncio.run(forward_again()))
    show_classes()
    return 0


if __name__ == "__main__":
    sys.exit(main())
