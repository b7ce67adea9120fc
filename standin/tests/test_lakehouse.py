"""Versioning, query evaluation and rollback of the in-memory lakehouse, driven
with exactly the statements and commands that the applied-migration store sends."""
import asyncio
import copy

import pytest

import kerlox_glue as glue
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS
from kerlox_data.application import AsyncDataApplication, DataApplication
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.connections.historical.data_query_transform import METADATA_TABLE_ALIAS, NEXT_VERSION_FIELD
from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager
from kerlox_data.errors import CommandError
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.services.table_schema_manager import TableSchemasManager
from kerlox_data.transactions import async_transaction, transaction
from kerlox_data.transactions.manager import KerloxTransactionManager


def migration_schema():
    return glue.Schema(
        name="Migration", version="",
        properties=[
            glue.PropertySchema(name=PRIMARY_PARTITION_KEY, type=str, required=True),
            glue.PropertySchema(name=SECONDARY_PARTITION_KEY, type=str, required=True),
            glue.PropertySchema(name="number", type=int, required=True),
            glue.PropertySchema(name="migration_name", type=str, required=True),
            glue.PropertySchema(name="module_type", type=str, required=True),
            glue.PropertySchema(name="module_name", type=str, required=False, default=None),
            glue.PropertySchema(name="applied_at", type=float, required=False, default=None),
        ],
        constraints=[glue.PrimaryKeyConstraint(name="pk_migration",
                                               fields=[PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY])],
    )


def live_statement():
    """The statement of the store's fetch, built the same way."""
    flag = glue.Field(name="_metadata", child=glue.Field(name="is_deleted"))
    flag.child.parent = flag
    return glue.QueryStatement(
        table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
        where=glue.Conditions(
            glue.Condition(field=glue.FieldReference(field=flag, table_name="Migration"),
                           lookup=glue.FieldLookup.EQ, value=glue.Value(False)),
            glue.Conditions(
                glue.Condition(field=glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD),
                                                         table_name=METADATA_TABLE_ALIAS),
                               lookup=glue.FieldLookup.ISNULL, value=glue.Value(value=True)),
                glue.Condition(field=glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD),
                                                         table_name=METADATA_TABLE_ALIAS),
                               lookup=glue.FieldLookup.EQ, value=glue.Value(value="")),
                connector=glue.FilterConnector.OR),
        ),
    )


def insert(row, metadata, object_id):
    row = dict(row, **{METADATA_KEY: metadata, PRIMARY_PARTITION_KEY: object_id})
    manager = KerloxTransactionManager()
    command = glue.DataCommand(
        root_transaction_id=manager.get_root_transaction_id(), transaction_id=manager.transaction_id,
        mutations=[glue.InsertData(schema=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
                                   data=[glue.Data(data=row)])])
    return DataApplication().operation_manager.perform_data_command_lakehouse(command=command)


def fetch():
    result = DataApplication().operation_manager.query_lakehouse(statement=live_statement())
    assert result.success, result.message
    return [row.data for row in result.data or []]


ROW = {"number": 1, "migration_name": "0001_a.py", "module_type": "APP", "module_name": None, "applied_at": None}
FRESH_META = {"object_id": "m1", "object_version": None, "prior_version": None, "is_deleted": False,
              "class_schema_reference": {"ref": {"class_name": "Migration", "class_version": "latest"}},
              "class_meta_schema_reference": None, "class_schema_type": "USER", "transaction": None}


@pytest.fixture
def migration_table():
    TableSchemasManager().register_table(migration_schema(), using=LAKEHOUSE_DB_ALIAS)
    HistoricalSchemaVersionManager().register_last_version("Migration", "")


def test_unregistered_table_fails_as_result():
    result = DataApplication().operation_manager.query_lakehouse(statement=live_statement())
    assert not result.success and "not registered" in result.message
    assert insert(ROW, dict(FRESH_META), "m1").success is False


def test_rows_are_checked_against_the_most_recent_registration(migration_table):
    loose = migration_schema()
    loose.properties = [glue.PropertySchema(name=p.name, type=object) if p.name == "number" else p
                        for p in loose.properties]
    TableSchemasManager().register_table(loose, using=None)
    assert insert(dict(ROW, number="1"), dict(FRESH_META), "m1").success
    TableSchemasManager().register_table(migration_schema(), using=LAKEHOUSE_DB_ALIAS)  # registered again
    assert not insert(dict(ROW, number="2"), dict(FRESH_META, object_id="m2"), "m2").success


def test_insert_versions_delete_and_live_query(migration_table):
    assert insert(ROW, dict(FRESH_META), "m1").success
    assert insert(dict(ROW, number=2, migration_name="0002_b.py"), dict(FRESH_META, object_id="m2"), "m2").success
    rows = fetch()
    assert [r["number"] for r in rows] == [1, 2]
    first = rows[0][METADATA_KEY]
    assert first["object_version"] and first["class_name"] == "Migration" and first["class_version"] == ""
    assert rows[0]["module_name"] is None and SECONDARY_PARTITION_KEY in rows[0]

    # deletion = a new version of the same object naming the superseded one
    deletion = dict(FRESH_META, prior_version=first["object_version"], is_deleted=True)
    assert insert(ROW, deletion, "m1").success
    assert [r["number"] for r in fetch()] == [2]
    everything = DataApplication().operation_manager.query_lakehouse(
        statement=glue.QueryStatement(table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST)))
    versions = [r.data[METADATA_KEY] for r in everything.data if r.data[PRIMARY_PARTITION_KEY] == "m1"]
    assert versions[0][NEXT_VERSION_FIELD] == versions[1]["object_version"]
    assert versions[1]["prior_version"] == versions[0]["object_version"] and versions[1]["is_deleted"] is True
    # a second deletion of the same record keeps the prior version it names
    assert insert(ROW, dict(deletion), "m1").success
    versions = [r.data[METADATA_KEY] for r in DataApplication().operation_manager.query_lakehouse(
        statement=glue.QueryStatement(table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST))
    ).data if r.data[PRIMARY_PARTITION_KEY] == "m1"]
    assert versions[2]["prior_version"] == versions[0]["object_version"]
    assert versions[1][NEXT_VERSION_FIELD] == versions[2]["object_version"]


def test_column_validation_and_atomic_command(migration_table):
    bad = insert(dict(ROW, number="1"), dict(FRESH_META), "m1")
    assert not bad.success and isinstance(bad.exception, CommandError) and "number" in bad.message
    good = glue.InsertData(schema=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
                           data=[glue.Data(data=dict(ROW, **{PRIMARY_PARTITION_KEY: "ok"}))])
    wrong = glue.InsertData(schema=glue.SchemaReference(name="Missing", version=glue.Version.LATEST),
                            data=[glue.Data(data=dict(ROW))])
    before = copy.deepcopy(LAKEHOUSE.state)
    result = DataApplication().operation_manager.perform_data_command_lakehouse(
        command=glue.DataCommand(mutations=[good, good, wrong]))
    assert not result.success
    assert fetch() == [] and LAKEHOUSE.state == before  # the good inserts of the failed command were undone
    # What the failed command wrote is forgotten: the object's next version is its first.
    assert insert(ROW, dict(FRESH_META), "ok").success
    [stored] = fetch()
    assert stored[METADATA_KEY]["prior_version"] is None


def test_query_lookups_ordering_and_limits(migration_table):
    for number, module in [(3, "c"), (1, None), (2, "b")]:
        assert insert(dict(ROW, number=number, module_name=module), {}, f"o{number}").success
    om = DataApplication().operation_manager

    def numbers(where=None, order_by=(), limit=None):
        statement = glue.QueryStatement(table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
                                        where=where, order_by=list(order_by), limit=limit)
        return [row.data["number"] for row in om.query_lakehouse(statement=statement).data]

    assert numbers(order_by=["number"]) == [1, 2, 3]
    assert numbers(order_by=["-number"], limit=2) == [3, 2]
    assert numbers(glue.Condition(field="number", lookup=glue.FieldLookup.IN, value=glue.Value([1, 3]))) == [3, 1]
    assert numbers(glue.Condition(field="module_name", lookup=glue.FieldLookup.ISNULL, value=glue.Value(True))) == [1]
    assert numbers(glue.Conditions(
        glue.Condition(field="number", lookup=glue.FieldLookup.GTE, value=glue.Value(2)),
        glue.Condition(field="module_name", lookup=glue.FieldLookup.EQ, value=glue.Value("b")),
        connector=glue.FilterConnector.OR), order_by=["_metadata__updated_at"]) == [3, 2]
    assert numbers(glue.Conditions(glue.Condition(field="number", lookup=glue.FieldLookup.EQ, value=glue.Value(1)),
                                   negated=True), order_by=["number"]) == [2, 3]


def test_transaction_rolls_back_on_error_and_keeps_on_success(migration_table):
    class Boom(Exception):
        pass

    @transaction
    def run(fail):
        assert KerloxTransactionManager().transaction_id is not None
        assert insert(ROW, dict(FRESH_META), "t1").success
        HistoricalSchemaVersionManager().register_last_version("Temp", "v9")
        if fail:
            raise Boom()
        return "done"

    with pytest.raises(Boom):
        run(True)
    assert fetch() == [] and HistoricalSchemaVersionManager().get_latest_schema_version("Temp") is None
    assert KerloxTransactionManager().transaction_object is None
    assert run(False) == "done" and len(fetch()) == 1


def test_nested_transaction_is_a_savepoint_and_ids_follow(migration_table):
    seen = {}

    @transaction
    def inner():
        seen["inner"] = (KerloxTransactionManager().get_root_transaction_id(),
                         KerloxTransactionManager().transaction_id)
        insert(ROW, {}, "inner")
        raise ValueError("inner fails")

    @transaction
    def outer():
        seen["outer"] = KerloxTransactionManager().transaction_id
        insert(ROW, {}, "outer")
        with pytest.raises(ValueError):
            inner()

    outer()
    assert seen["inner"][0] == seen["outer"] and seen["inner"][1] != seen["outer"]
    assert [r[PRIMARY_PARTITION_KEY] for r in fetch()] == ["outer"]


def test_async_transaction_and_operation_manager(migration_table):
    @async_transaction
    async def run(fail):
        result = await AsyncDataApplication().operation_manager.perform_data_command_lakehouse(
            command=glue.DataCommand(mutations=[glue.InsertData(
                schema=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
                data=[glue.Data(data=dict(ROW))])]))
        assert result.success
        if fail:
            raise RuntimeError("fail")
        return (await AsyncDataApplication().operation_manager.query_lakehouse(statement=live_statement())).data

    with pytest.raises(RuntimeError):
        asyncio.run(run(True))
    assert fetch() == []
    assert len(asyncio.run(run(False))) == 1
