"""bench/python/standard_executor.py: both executors' historical-row rewrite as plain Python, over native classes."""
import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.connections.historical.schema_version_manager import (
    AsyncHistoricalSchemaVersionManager,
    HistoricalSchemaVersionManager,
)
from kerlox_data.transactions.manager import KerloxAsyncTransactionManager, KerloxTransactionManager
from kerlox_models.classes.glue_utils import model_to_data
from kerlox_utils.models.data_models.enums import BaseClasses
from pydantic import TypeAdapter, ValidationError
from kerlox.errors import MigrationsError
from kerlox.migration.executors import standard_executor as native

NOT_SUPPORTED = "Migrations for Object and ClassObject classes are not supported for now."


def _wrong_type(name, expected, value):
    return TypeError(f"Argument '{name:.200}' has incorrect type "
                     f"(expected {expected.__name__:.200}, got {type(value).__name__:.200})")


def _check_texts(class_name, prior_version, new_version):
    if type(class_name) is not str:
        raise _wrong_type("class_name", str, class_name)
    if type(prior_version) is not str:
        raise _wrong_type("prior_version", str, prior_version)
    if type(new_version) is not str:
        raise _wrong_type("new_version", str, new_version)


class _RowCleaning:
    def _clean_data(self, model_class, data):
        """The row's values that still fit the model; a number stored for a field that became text, as text."""
        if type(data) is not dict:
            raise _wrong_type("data", dict, data)
        cleaned_data = {}
        for name, field in model_class.model_fields.items():
            annotation = field.annotation
            adapter = TypeAdapter(annotation)
            value = data.get(name)
            try:
                adapter.validate_python(value)
            except ValidationError:
                if isinstance(value, (int, float)) and (annotation == str or annotation == str | None):
                    cleaned_data[name] = str(value)
                continue
            cleaned_data[name] = value
        return cleaned_data


def _failed(class_name, result):
    return MigrationsError(f"Failed to migrate historical data for class: {class_name}. Details: {result.message}")


class DefaultMigrationExecutor(_RowCleaning, native.DefaultMigrationExecutor):
    def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
        _check_texts(class_name, prior_version, new_version)
        from kerlox_data.application import DataApplication

        if class_name == BaseClasses.OBJECT or class_name == BaseClasses.CLASS_OBJECT:
            raise NotImplementedError(NOT_SUPPORTED)
        schema_version_manager = HistoricalSchemaVersionManager()
        operation_manager = DataApplication().operation_manager
        migrated_class = schemas.get_model(class_name)
        mutations = []
        old_schema_reference = glue.SchemaReference(name=class_name, version=prior_version)
        new_schema_reference = glue.SchemaReference(name=class_name, version=new_version)
        for old_data in self._table_schemas_manager.fetch_historical_data(old_schema_reference):
            model_data = model_to_data(migrated_class(**self._clean_data(migrated_class, old_data)))
            data = model_data.data
            data[METADATA_KEY] = old_data[METADATA_KEY]
            metadata = data[METADATA_KEY]
            reference = metadata["class_schema_reference"]["ref"]
            reference["class_version"] = schema_version_manager.get_latest_schema_version(reference["class_name"])
            reference["object_version"] = schema_version_manager.get_latest_schema_version(reference["object_id"])
            meta_reference = metadata["class_meta_schema_reference"]
            if meta_reference:
                reference = meta_reference["ref"]
                reference["class_version"] = schema_version_manager.get_latest_schema_version(reference["class_name"])
                reference["object_version"] = schema_version_manager.get_latest_schema_version(reference["object_id"])
            data[PRIMARY_PARTITION_KEY] = old_data[PRIMARY_PARTITION_KEY]
            data[SECONDARY_PARTITION_KEY] = glue.Version.LATEST
            mutations.append(glue.UpdateData(schema=new_schema_reference, data=model_data))
        if not mutations:
            return None

        # All rows go out in one command, inside the transaction in force.
        transaction_manager = KerloxTransactionManager()
        result = operation_manager.perform_data_command_lakehouse(command=glue.DataCommand(
            mutations=mutations,
            root_transaction_id=transaction_manager.get_root_transaction_id(),
            transaction_id=transaction_manager.transaction_id,
        ))
        if not result.success:
            raise _failed(class_name, result) from result.exception
        return None


async def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
    from kerlox_data.application import AsyncDataApplication

    if class_name == BaseClasses.OBJECT or class_name == BaseClasses.CLASS_OBJECT:
        raise NotImplementedError(NOT_SUPPORTED)
    schema_version_manager = AsyncHistoricalSchemaVersionManager()
    operation_manager = AsyncDataApplication().operation_manager
    migrated_class = schemas.get_model(class_name)
    mutations = []
    old_schema_reference = glue.SchemaReference(name=class_name, version=prior_version)
    new_schema_reference = glue.SchemaReference(name=class_name, version=new_version)
    async for old_data in self._table_schemas_manager.fetch_historical_data(old_schema_reference):
        model_data = model_to_data(migrated_class(**self._clean_data(migrated_class, old_data)))
        data = model_data.data
        data[METADATA_KEY] = old_data[METADATA_KEY]
        metadata = data[METADATA_KEY]
        reference = metadata["class_schema_reference"]["ref"]
        reference["class_version"] = await schema_version_manager.get_latest_schema_version(reference["class_name"])
        reference["object_version"] = await schema_version_manager.get_latest_schema_version(reference["object_id"])
        meta_reference = metadata["class_meta_schema_reference"]
        if meta_reference:
            reference = meta_reference["ref"]
            reference["class_version"] = await schema_version_manager.get_latest_schema_version(
                reference["class_name"])
            reference["object_version"] = await schema_version_manager.get_latest_schema_version(
                reference["object_id"])
        data[PRIMARY_PARTITION_KEY] = old_data[PRIMARY_PARTITION_KEY]
        data[SECONDARY_PARTITION_KEY] = glue.Version.LATEST
        mutations.append(glue.UpdateData(schema=new_schema_reference, data=model_data))
    if not mutations:
        return None

    transaction_manager = KerloxAsyncTransactionManager()
    result = await operation_manager.perform_data_command_lakehouse(command=glue.DataCommand(
        mutations=mutations,
        root_transaction_id=transaction_manager.get_root_transaction_id(),
        transaction_id=transaction_manager.transaction_id,
    ))
    if not result.success:
        raise _failed(class_name, result) from result.exception
    return None


class DefaultAsyncMigrationExecutor(_RowCleaning, native.DefaultAsyncMigrationExecutor):
    def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
        # The arguments are checked at the call; the rewrite runs when the coroutine is awaited.
        _check_texts(class_name, prior_version, new_version)
        return _migrate_historical_data(self, schemas, class_name, prior_version, new_version)
