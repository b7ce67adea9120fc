"""bench/python/script_migration_store.py: both stores' fetch_migrations as plain Python, over the native classes."""
import kerlox_glue as glue
from kerlox_data.connections.historical.data_query_transform import METADATA_TABLE_ALIAS, NEXT_VERSION_FIELD
from kerlox_data.errors import QueryError
from kerlox_utils.models.data_models.metadata import Metadata
from kerlox.configs.main import settings
from kerlox.configs.constants import CORE_MIGRATIONS_PATH
from kerlox.migration import script_migration_store as native
from kerlox.migration.migration_records import MigrationFile, ModuleTypes
from kerlox.migration.utils import contrib_to_module_root_path


def _is_deleted_path():
    is_deleted_path = glue.Field(name="_metadata", child=glue.Field(name="is_deleted"))
    if is_deleted_path.child:
        is_deleted_path.child.parent = is_deleted_path
    return is_deleted_path


def _live_records_statement(store, is_deleted_path):
    """The latest version of each stored object whose metadata does not mark it deleted."""
    table = glue.SchemaReference(name=store.MIGRATION_TABLE, version=glue.Version.LATEST)
    not_deleted = glue.Condition(
        field=glue.FieldReference(field=is_deleted_path, table_name=store.MIGRATION_TABLE),
        lookup=glue.FieldLookup.EQ,
        value=glue.Value(False),
    )
    is_null = glue.Condition(
        field=glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD), table_name=METADATA_TABLE_ALIAS),
        lookup=glue.FieldLookup.ISNULL,
        value=glue.Value(value=True),
    )
    is_empty = glue.Condition(
        field=glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD), table_name=METADATA_TABLE_ALIAS),
        lookup=glue.FieldLookup.EQ,
        value=glue.Value(value=""),
    )
    latest = glue.Conditions(is_null, is_empty, connector=glue.FilterConnector.OR)
    return glue.QueryStatement(table=table, where=glue.Conditions(not_deleted, latest))


def _migration_files(result):
    """The records of a query's rows, each with its path rebuilt where its module's loader reads it."""
    if not result.success:
        raise QueryError(f"Failed to fetch migrations: {result.message}") from result.exception
    migrations = []
    for row in result.data or []:
        data = row.data
        module_name = data["module_name"]
        if module_name:
            directory = contrib_to_module_root_path(module_name) / settings.MIGRATIONS_DIRECTORY_NAME
        elif data["module_type"] == ModuleTypes.CORE.value:
            directory = CORE_MIGRATIONS_PATH
        else:
            directory = settings.APP_PATH / settings.MIGRATIONS_DIRECTORY_NAME
        metadata = Metadata(**data["_metadata"])
        number = data["number"]
        # The file at the rebuilt path is run when the migration is reverted: one path component only.
        file_name = data["migration_name"]
        if type(file_name) is not str or "/" in file_name or file_name in ("", ".", ".."):
            raise ValueError(f"Stored migration name is not a file name: {file_name!r}")
        migrations.append(MigrationFile(
            number=number,
            path=directory / file_name,
            type=ModuleTypes(data["module_type"]),
            module=data["module_name"],
            applied_at=data["applied_at"],
            stored_address=metadata.address,
        ))
    return migrations


class ScriptMigrationStore(native.ScriptMigrationStore):
    def fetch_migrations(self):
        is_deleted_path = _is_deleted_path()
        query_lakehouse = self._operation_manager.query_lakehouse
        result = query_lakehouse(statement=_live_records_statement(self, is_deleted_path))
        return _migration_files(result)


class AsyncScriptMigrationStore(native.AsyncScriptMigrationStore):
    async def fetch_migrations(self):
        is_deleted_path = _is_deleted_path()
        query_lakehouse = self._operation_manager.query_lakehouse
        result = await query_lakehouse(statement=_live_records_statement(self, is_deleted_path))
        return _migration_files(result)
