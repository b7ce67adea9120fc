"""The asynchronous store's runs, stuck in the data layer and in a cycle through what their bodies hold, are
collected and closed, as the same steps written as `async def` are."""
import pytest
from cycles import Row, Token, cases, collected, outcomes

import kerlox_glue as glue
from kerlox.migration import script_migration_store as module
from kerlox.migration.script_migration_store import AsyncScriptMigrationStore
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS


class PythonStore(AsyncScriptMigrationStore):
    """The reference: each step as `async def`, keeping across its await what the native body keeps."""

    async def fetch_migrations(self):
        query = self._operation_manager.query_lakehouse
        statement = glue.QueryStatement(table=glue.SchemaReference(name=self.MIGRATION_TABLE))
        await query(statement=statement)

    async def save_migration(self, migration):
        data = self._build_migration_data(migration)
        address, metadata = self._build_migration_metadata(migration)
        await self._save_historical_data(address=address, data=data, metadata=metadata)

    async def delete_migration(self, migration):
        stored_address = migration.stored_address
        data = self._build_migration_data(migration)
        built = self._build_migration_metadata(migration, object_id=stored_address.object_id)
        metadata = built[1]
        await self._save_historical_data(address=stored_address, data=data, metadata=metadata)

    async def _save_historical_data(self, address, data, metadata):
        perform = self._operation_manager.perform_data_command_lakehouse
        rows = [glue.Data(data=data)]
        command = glue.DataCommand(mutations=[glue.InsertData(schema=glue.SchemaReference(name="Migration"),
                                                              data=rows)])
        await perform(command=command)

    async def _init_migration_table(self):
        schema = glue.Schema(name=self.MIGRATION_TABLE)
        table_schema_manager = module.AsyncTableSchemasManager()
        await table_schema_manager.register_table(schema, using=LAKEHOUSE_DB_ALIAS)


# ---- stand-ins: each hands a fresh object that only the body taking it refers to ----------------------

class Service:
    """A data-layer method, fresh at each read as a bound method is: it hands on its keyword argument `given`
    and gets stuck."""

    def __init__(self, stand, given):
        self.stand, self.given = stand, given

    def __call__(self, **arguments):
        self.stand.hand(self.given, arguments[self.given])
        return self.stand.stuck


class Operations:
    """The operation manager."""

    def __init__(self, stand):
        self.stand = stand

    @property
    def query_lakehouse(self):
        return self.stand.hand("query method", Service(self.stand, "statement"))

    @property
    def perform_data_command_lakehouse(self):
        return self.stand.hand("perform method", Service(self.stand, "command"))


class Tables:
    """The table schemas manager, made afresh by the step that registers the table."""

    def __init__(self, stand):
        self.stand = stand

    def register_table(self, schema, using):
        self.stand.hand("table schema", schema)
        return self.stand.stuck


class Migration:
    """A migration record whose stored address is read afresh."""

    def __init__(self, stand):
        self.stand = stand

    @property
    def stored_address(self):
        return self.stand.hand("stored address", Token(object_id="m1", object_version="v1"))


# ---- scenarios: the run of one method, up to where it gets stuck for good -------------------------------

def store(stand, implementation):
    made = implementation()
    made._operation_manager = Operations(stand)
    return made


def recording(stand, implementation):
    """A store whose record is built from fresh objects, and whose write gets stuck."""
    made = store(stand, implementation)
    made._build_migration_data = lambda migration: stand.hand("row data", Row())
    made._build_migration_metadata = lambda migration, object_id=None: (
        stand.hand("address", Token()), stand.hand("metadata", Row()))
    made._save_historical_data = lambda address, data, metadata: stand.stuck
    return made


def fetching(stand, implementation, monkeypatch):
    return store(stand, implementation).fetch_migrations()


def saving(stand, implementation, monkeypatch):
    return recording(stand, implementation).save_migration(Migration(stand))


def deleting(stand, implementation, monkeypatch):
    return recording(stand, implementation).delete_migration(Migration(stand))


def writing(stand, implementation, monkeypatch):
    return store(stand, implementation)._save_historical_data(Token(object_id="m1", class_name="Migration"), {}, {})


def registering(stand, implementation, monkeypatch):
    monkeypatch.setattr(module, "AsyncTableSchemasManager",
                        lambda: stand.hand("table schemas manager", Tables(stand)))
    return store(stand, implementation)._init_migration_table()


@pytest.mark.parametrize("start, held", cases(
    ("fetch_migrations", fetching, "query method", "statement"),
    ("save_migration", saving, "row data", "address", "metadata"),
    ("delete_migration", deleting, "stored address", "metadata"),
    ("_save_historical_data", writing, "perform method", "command"),
    ("_init_migration_table", registering, "table schemas manager", "table schema"),
))
def test_a_stuck_run_in_a_cycle_through_what_its_body_holds_is_collected_and_closed(start, held, monkeypatch):
    native, python = outcomes(start, held, (AsyncScriptMigrationStore, PythonStore), monkeypatch)
    assert native == python == collected(start)
