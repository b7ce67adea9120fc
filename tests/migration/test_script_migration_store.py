"""The applied-migration store on both roads, against the stand-in lakehouse."""
import asyncio
import contextlib
import enum
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest
from roads import settle

import kerlox_glue as glue
from kerlox.configs.constants import CORE_MIGRATIONS_PATH
from kerlox.configs.main import settings
from kerlox.migration import script_migration_store as module
from kerlox.migration.migration_records import MigrationFile, ModuleTypes
from kerlox.migration.script_migration_store import (
    AsyncBaseMigrationStore, AsyncScriptMigrationStore, BaseMigrationStore, ScriptMigrationStore)
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.connections.historical.data_query_transform import METADATA_TABLE_ALIAS, NEXT_VERSION_FIELD
from kerlox_data.errors import CommandError, QueryError
from kerlox_data.lakehouse import LAKEHOUSE, reset_lakehouse
from kerlox_data.transactions import atomic
from kerlox_utils.models.data_models.address import Address

CONTRIB = "store_contrib.apps.Config"


class Twin:
    """One road of the store: how its methods' results are settled."""

    def __init__(self, store_class):
        self.store_class = store_class
        self.is_async = store_class is AsyncScriptMigrationStore

    def call(self, value):
        return settle(value, self.is_async)

    def store(self):
        """A store ready for use, set up the way its road asks."""
        store = self.store_class()
        if self.is_async:
            self.call(store._init_migration_table())
        return store


@pytest.fixture(params=[ScriptMigrationStore, AsyncScriptMigrationStore], ids=["sync", "async"])
def twin(request):
    return Twin(request.param)


@pytest.fixture(scope="module")
def contrib_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("contribs")
    (root / "store_contrib").mkdir()
    (root / "store_contrib" / "__init__.py").write_text("")
    (root / "store_contrib" / "apps.py").write_text("class Config: pass\n")
    sys.path.insert(0, str(root))
    yield root / "store_contrib"
    sys.path.remove(str(root))
    for name in ("store_contrib", "store_contrib.apps"):
        sys.modules.pop(name, None)


@pytest.fixture
def app_path(tmp_path):
    with settings.override(APP_PATH=tmp_path, MIGRATIONS_DIRECTORY_NAME="steps"):
        yield tmp_path


def migration(name, module_type, number, module=None, applied_at=None):
    return MigrationFile(path=Path("/elsewhere") / name, type=module_type, number=number, module=module,
                         applied_at=applied_at)


class Recording:
    """Passes every operation on to a real operation manager and keeps its keywords."""

    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def query_lakehouse(self, **keywords):
        self.calls.append(keywords)
        return self.inner.query_lakehouse(**keywords)

    def perform_data_command_lakehouse(self, **keywords):
        self.calls.append(keywords)
        return self.inner.perform_data_command_lakehouse(**keywords)


class Canned:
    """Answers every operation with one result; the asynchronous one really suspends first."""

    def __init__(self, result, is_async):
        self.result, self.is_async = result, is_async

    def answer(self):
        if not self.is_async:
            return self.result

        async def later():
            await asyncio.sleep(0)
            return self.result
        return later()

    def query_lakehouse(self, *, statement):
        return self.answer()

    def perform_data_command_lakehouse(self, *, command):
        return self.answer()


def stored_versions():
    table = LAKEHOUSE.state.tables.get("Migration")
    return table.versions if table else []


# ---- the main road -------------------------------------------------------------------------

def test_saved_migrations_are_fetched_with_rebuilt_paths_and_a_deleted_one_is_gone(twin, app_path, contrib_root):
    store = twin.store()
    saved = [migration("0001_initial.py", ModuleTypes.CORE, 1),
             migration("0002_shop.py", ModuleTypes.CONTRIB, 2, module=CONTRIB, applied_at=1.5),
             migration("0003_app.py", ModuleTypes.APP, 3)]
    for record in saved:
        assert twin.call(store.save_migration(record)) is None

    fetched = twin.call(store.fetch_migrations())
    assert [(m.path, m.type, m.number, m.module, m.applied_at) for m in fetched] == [
        (CORE_MIGRATIONS_PATH / "0001_initial.py", ModuleTypes.CORE, 1, None, None),
        (contrib_root / "steps" / "0002_shop.py", ModuleTypes.CONTRIB, 2, CONTRIB, 1.5),
        (app_path / "steps" / "0003_app.py", ModuleTypes.APP, 3, None, None)]
    assert all(m.stored_address.class_name == "Migration" and m.stored_address.object_version for m in fetched)
    assert len({m.stored_address.object_id for m in fetched}) == 3

    stored_address = fetched[1].stored_address.model_copy()
    assert twin.call(store.delete_migration(fetched[1])) is None
    assert twin.call(store.fetch_migrations()) == [fetched[0], fetched[2]]
    assert twin.call(twin.store_class().fetch_migrations()) == [fetched[0], fetched[2]]
    assert fetched[1].stored_address == stored_address  # the record is left as it was


def test_a_record_never_stored_is_passed_over(twin):
    store = twin.store()
    assert twin.call(store.delete_migration(migration("0001_a.py", ModuleTypes.APP, 1))) is None
    assert stored_versions() == []


def test_saving_twice_makes_two_objects_and_deleting_twice_names_the_same_prior_version(twin):
    store = twin.store()
    record = migration("0001_a.py", ModuleTypes.APP, 1)
    twin.call(store.save_migration(record))
    twin.call(store.save_migration(record))
    first, second = twin.call(store.fetch_migrations())
    assert first.stored_address.object_id != second.stored_address.object_id

    twin.call(store.delete_migration(first))
    twin.call(store.delete_migration(first))
    deletions = stored_versions()[2:]
    assert [(v.object_id, v.metadata["prior_version"], v.metadata["is_deleted"]) for v in deletions] == [
        (first.stored_address.object_id, first.stored_address.object_version, True)] * 2
    assert [v.values for v in deletions] == [stored_versions()[0].values] * 2


# ---- what goes to the data layer -------------------------------------------------------------

def test_fetch_sends_one_query_for_the_latest_versions_not_marked_deleted(twin):
    store = twin.store()
    store._operation_manager = recording = Recording(store._operation_manager)
    twin.call(store.fetch_migrations())

    (keywords,) = recording.calls
    statement = keywords.pop("statement")
    assert keywords == {}
    next_version = glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD), table_name=METADATA_TABLE_ALIAS)
    assert statement == glue.QueryStatement(
        table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
        where=glue.Conditions(
            glue.Condition(field=glue.FieldReference(field=glue.Field(name="_metadata", child=glue.Field(
                name="is_deleted")), table_name="Migration"), lookup=glue.FieldLookup.EQ, value=glue.Value(False)),
            glue.Conditions(
                glue.Condition(field=next_version, lookup=glue.FieldLookup.ISNULL, value=glue.Value(True)),
                glue.Condition(field=next_version, lookup=glue.FieldLookup.EQ, value=glue.Value("")),
                connector=glue.FilterConnector.OR)))
    not_deleted, latest = statement.where.members
    assert not_deleted.value.value is False and latest.members[0].value.value is True
    assert not_deleted.field.field.child.parent is not_deleted.field.field
    assert statement.table.version is glue.Version.LATEST


class RecordingGlue:
    """The query vocabulary, noting each record as it is built (a field by its name)."""

    def __init__(self, built):
        self.built = built

    def __getattr__(self, name):
        found = getattr(glue, name)
        if not isinstance(found, type) or issubclass(found, enum.Enum):
            return found

        def build(*args, **keywords):
            self.built.append(f"{name}:{keywords['name']}" if name == "Field" else name)
            return found(*args, **keywords)
        return build


def test_records_are_built_in_the_order_the_statement_and_the_command_are_written(twin, monkeypatch):
    built = []
    monkeypatch.setattr(module, "glue", RecordingGlue(built))
    store = twin.store()
    built.clear()
    twin.call(store.fetch_migrations())
    latest = [f"Field:{NEXT_VERSION_FIELD}", "FieldReference", "Value", "Condition"]
    assert built == ["Field:is_deleted", "Field:_metadata", "SchemaReference", "FieldReference", "Value",
                     "Condition", *latest, *latest, "Conditions", "Conditions", "QueryStatement"]
    built.clear()
    twin.call(store.save_migration(MigrationFile(path=Path("0001_a.py"), type=ModuleTypes.APP, number=1)))
    assert built == ["SchemaReference", "Data", "InsertData", "DataCommand"]


@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "in-transaction"])
def test_save_inserts_one_row_with_its_metadata_and_object_id(twin, in_transaction):
    store = twin.store()
    store._operation_manager = recording = Recording(store._operation_manager)
    with atomic() if in_transaction else contextlib.nullcontext() as tx:
        twin.call(store.save_migration(migration("0004_x.py", ModuleTypes.CONTRIB, 4, module=CONTRIB)))

    (keywords,) = recording.calls
    command = keywords["command"]
    (insert,) = command.mutations
    (data,) = insert.data
    row = data.data
    assert (command.root_transaction_id, command.transaction_id) == ((tx.root_id, tx.id) if tx else (None, None))
    assert insert.schema == glue.SchemaReference(name="Migration", version=glue.Version.LATEST)
    assert list(row) == ["number", "migration_name", "module_type", "module_name", "applied_at", METADATA_KEY,
                         PRIMARY_PARTITION_KEY]
    assert [row[key] for key in list(row)[:5]] == [4, "0004_x.py", "CONTRIB", CONTRIB, None]
    metadata = row[METADATA_KEY]
    assert metadata["object_id"] == row[PRIMARY_PARTITION_KEY] and metadata["object_version"] is None
    assert metadata["class_schema_reference"] == {"ref": {
        "kind": "resource", "class_name": "Migration", "class_version": "latest", "object_id": None,
        "object_version": None}}
    assert metadata["class_schema_type"] == "CONTRIB"
    assert metadata["transaction"] == ({"ref": {"kind": "resource", "class_name": "Transaction", "class_version": "",
                                                "object_id": tx.id, "object_version": None}} if tx else None)


def test_metadata_builder_draws_an_identifier_unless_given_one_and_keeps_the_class_address():
    record = migration("0001_a.py", ModuleTypes.APP, 1)
    for store_class in (ScriptMigrationStore, AsyncScriptMigrationStore):
        drawn = [store_class._build_migration_metadata(record, object_id)[0].object_id for object_id in (None, "")]
        given, metadata = store_class._build_migration_metadata(record, "kept")
        assert len(set(drawn)) == 2 and all(drawn)
        assert (given.object_id, metadata["object_id"]) == ("kept", "kept")
        assert given.model_copy(update={"object_id": None}) == store_class.migration_address
        assert store_class.migration_address == Address.from_string("resource#Migration")
    assert ScriptMigrationStore.migration_address is not AsyncScriptMigrationStore.migration_address


# ---- argument checks and failures -----------------------------------------------------------

class Mapping(dict):
    pass


@pytest.mark.parametrize("data, metadata, named, got", [
    (None, {}, "data", "NoneType"),
    (Mapping(), {}, "data", "Mapping"),
    ({}, Mapping(), "metadata", "Mapping"),
    (None, None, "data", "NoneType"),
])
def test_historical_write_takes_exact_mappings_only(twin, data, metadata, named, got):
    store = twin.store()
    with pytest.raises(TypeError, match=rf"^Argument '{named}' has incorrect type \(expected dict, got {got}\)$"):
        store._save_historical_data(Address.from_string("resource#Migration/x"), data, metadata)
    assert stored_versions() == []


def test_data_layer_failures_are_raised_with_their_cause(twin):
    store = twin.store()
    reset_lakehouse()  # the table is no longer registered

    with pytest.raises(QueryError, match="^Failed to fetch migrations: Table 'Migration' is not regi") as fetch:
        twin.call(store.fetch_migrations())
    with pytest.raises(CommandError, match="^Failed to save historical data: Table 'Migration' is not regi") as save:
        twin.call(store.save_migration(migration("0001_a.py", ModuleTypes.APP, 1)))
    for failure, data_layer_error in ((fetch, QueryError), (save, CommandError)):
        assert type(failure.value.__cause__) is data_layer_error
        assert str(failure.value.__cause__) in str(failure.value)


@pytest.mark.parametrize("operation, error, prefix", [
    ("fetch", QueryError, "Failed to fetch migrations: "),
    ("save", CommandError, "Failed to save historical data: "),
])
@pytest.mark.parametrize("success, message, cause, fails", [
    (False, "refused", ValueError("deep"), True),
    (None, 42, None, True),
    ("", None, None, True),
    (1, None, None, False),
    ("yes", None, None, False),
])
def test_results_are_truth_tested_and_a_failure_names_its_message(twin, operation, error, prefix, success, message,
                                                                   cause, fails):
    store = twin.store()
    result = SimpleNamespace(success=success, message=message, exception=cause, data=None)
    store._operation_manager = Canned(result, twin.is_async)
    run = {"fetch": store.fetch_migrations,
           "save": lambda: store.save_migration(migration("0001_a.py", ModuleTypes.APP, 1))}[operation]
    if not fails:
        assert twin.call(run()) == ([] if operation == "fetch" else None)
        return
    with pytest.raises(error) as raised:
        twin.call(run())
    assert str(raised.value) == f"{prefix}{message}"
    assert raised.value.__cause__ is cause and raised.value.__suppress_context__


def test_a_cause_is_taken_as_the_raise_statement_takes_it(twin):
    store = twin.store()
    store._operation_manager = Canned(SimpleNamespace(success=False, message="m", exception=KeyError), twin.is_async)
    with pytest.raises(QueryError) as raised:
        twin.call(store.fetch_migrations())
    assert type(raised.value.__cause__) is KeyError  # a class is instantiated
    store._operation_manager = Canned(SimpleNamespace(success=False, message="m", exception="text"), twin.is_async)
    with pytest.raises(TypeError, match="^exception causes must derive from BaseException$"):
        twin.call(store.fetch_migrations())


# ---- reading rows back ----------------------------------------------------------------------

def row(**changes):
    values = {"number": 3, "migration_name": "0003_x.py", "module_type": "APP", "module_name": None,
              "applied_at": None, "_metadata": {"class_name": "Migration", "object_id": "o1", "object_version": "v1"}}
    values.update(changes)
    return glue.Data(data=values)


@pytest.mark.parametrize("rows, expected", [
    (None, []),
    ([], []),
    ([row(module_type="CORE"), row(number="7", applied_at=2.5)],
     [("core", "0003_x.py", ModuleTypes.CORE, 3, None, None), ("app", "0003_x.py", ModuleTypes.APP, "7", None, 2.5)]),
    ([row(module_type="CONTRIB"), row(module_type="CONTRIB", module_name="")],
     [("app", "0003_x.py", ModuleTypes.CONTRIB, 3, None, None),
      ("app", "0003_x.py", ModuleTypes.CONTRIB, 3, "", None)]),
    ([row(module_type="CORE", module_name=CONTRIB, _metadata={"class_name": "Migration", "is_deleted": True})],
     [("contrib", "0003_x.py", ModuleTypes.CORE, 3, CONTRIB, None)]),
])
def test_each_row_becomes_a_record_in_its_loaders_directory(twin, app_path, contrib_root, rows, expected):
    store = twin.store()
    store._operation_manager = Canned(SimpleNamespace(success=True, data=rows), twin.is_async)
    directories = {"core": CORE_MIGRATIONS_PATH, "app": app_path / "steps", "contrib": contrib_root / "steps"}
    fetched = twin.call(store.fetch_migrations())
    assert [(m.path, m.type, m.number, m.module, m.applied_at) for m in fetched] == [
        (directories[where] / name, *rest) for where, name, *rest in expected]
    assert all(isinstance(m.stored_address, Address) for m in fetched)


@pytest.mark.parametrize("bad_row, error, text", [
    (row(_metadata=None), TypeError, "^argument after \\*\\* must be a mapping, not NoneType$"),
    (row(module_type="PLUGIN"), ValueError, "'PLUGIN' is not a valid ModuleTypes"),
    # The run manager runs the file at the rebuilt path: a stored name stays inside its directory.
    *[(row(migration_name=name), ValueError, "^Stored migration name is not a file name: ")
      for name in ["../0001_evil.py", "/tmp/0001_evil.py", "nested/0001_a.py", "..", "", 7]],
    (glue.Data(data={"module_name": None, "module_type": "APP", "_metadata": {"class_name": "Migration"}}),
     KeyError, "number"),
])
def test_a_row_that_cannot_be_read_fails_the_fetch(twin, bad_row, error, text):
    store = twin.store()
    store._operation_manager = Canned(SimpleNamespace(success=True, data=[row(), bad_row]), twin.is_async)
    with pytest.raises(error, match=text):
        twin.call(store.fetch_migrations())


# ---- construction and the table ---------------------------------------------------------------

class AppliedStore(ScriptMigrationStore):
    MIGRATION_TABLE = "Applied"


class AsyncAppliedStore(AsyncScriptMigrationStore):
    MIGRATION_TABLE = "Applied"


def table_schema(name):
    key = glue.PrimaryKeyConstraint(name=f"pk_{name.lower()}",
                                    fields=[PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY])
    return glue.Schema(name=name, version="", constraints=[key], properties=[
        glue.PropertySchema(name=PRIMARY_PARTITION_KEY, type=str, required=True),
        glue.PropertySchema(name=SECONDARY_PARTITION_KEY, type=str, required=True),
        glue.PropertySchema(name="number", type=int, required=True),
        glue.PropertySchema(name="migration_name", type=str, required=True),
        glue.PropertySchema(name="module_type", type=str, required=True),
        glue.PropertySchema(name="module_name", type=str, required=False, default=None),
        glue.PropertySchema(name="applied_at", type=float, required=False, default=None)])


@pytest.mark.parametrize("store_class, name", [
    (ScriptMigrationStore, "Migration"), (AppliedStore, "Applied"),
    (AsyncScriptMigrationStore, "Migration"), (AsyncAppliedStore, "Applied"),
])
def test_the_sync_store_registers_its_table_when_built_and_the_async_one_when_set_up(store_class, name):
    store = store_class()
    if isinstance(store, AsyncBaseMigrationStore):
        pending = store._init_migration_table()
        assert LAKEHOUSE.state.table_schemas == {} and LAKEHOUSE.state.last_versions == {}
        asyncio.run(pending)
    assert LAKEHOUSE.state.table_schemas == {("lakehouse", name, ""): table_schema(name)}
    assert LAKEHOUSE.state.last_versions == {name: ""}


def test_only_the_sync_constructor_sets_up_the_table_through_the_instance(twin):
    calls = []
    store_class = type("Store", (twin.store_class,), {"_init_migration_table": lambda self: calls.append(self)})
    store = store_class()
    assert calls == ([] if twin.is_async else [store])


def test_a_refused_table_registration_stops_before_the_last_version(twin, monkeypatch):
    class RefusingManager:
        def register_table(self, schema, using=None):
            raise RuntimeError("refused")
    monkeypatch.setattr(module, "TableSchemasManager", RefusingManager)
    monkeypatch.setattr(module, "AsyncTableSchemasManager", RefusingManager)
    with pytest.raises(RuntimeError, match="^refused$"):
        twin.store()
    assert LAKEHOUSE.state.last_versions == {}


def test_async_methods_check_arguments_when_called_and_work_only_when_awaited():
    store = AsyncScriptMigrationStore()
    store._operation_manager = recording = Recording(store._operation_manager)
    stored = MigrationFile(path=Path("a.py"), type=ModuleTypes.APP, number=1,
                           stored_address=Address.from_string("resource#Migration/x@v1"))
    pending = [store.fetch_migrations(), store.save_migration(stored), store.delete_migration(migration=stored),
               store._save_historical_data(stored.stored_address, {}, {}), store._init_migration_table()]
    for coroutine in pending:
        coroutine.close()
    assert recording.calls == [] and LAKEHOUSE.state.table_schemas == {}
    for call in (lambda: store.fetch_migrations(1), lambda: store.save_migration(), lambda: store.delete_migration(
            record=stored), lambda: AsyncScriptMigrationStore(x=1)):
        with pytest.raises(TypeError):
            call()
    names = ["fetch_migrations", "save_migration", "delete_migration", "_save_historical_data",
             "_init_migration_table"]
    assert all(asyncio.iscoroutinefunction(getattr(AsyncScriptMigrationStore, name)) for name in names)
    assert not any(asyncio.iscoroutinefunction(getattr(ScriptMigrationStore, name)) for name in names)


# ---- the interface ----------------------------------------------------------------------------

@pytest.mark.parametrize("base", [BaseMigrationStore, AsyncBaseMigrationStore])
def test_the_interfaces_are_abstract_and_their_bodies_do_nothing(base):
    methods = ("fetch_migrations", "save_migration", "delete_migration")
    def through_base(name):
        return lambda self, *args, **keywords: getattr(base, name)(self, *args, **keywords)
    partial = type("Partial", (base,), {name: through_base(name) for name in methods[:2]})
    for refused in (base, partial):
        with pytest.raises(TypeError, match="^Can't instantiate abstract class"):
            refused()

    complete = type("Complete", (base,), {name: through_base(name) for name in methods})()
    results = [complete.fetch_migrations(), complete.save_migration(None), complete.delete_migration(migration=None)]
    if base is AsyncBaseMigrationStore:
        results = [asyncio.run(result) for result in results]
    assert results == [None, None, None]
    assert [getattr(base, name).__annotations__ for name in methods] == [
        {"return": "list[MigrationFile]"}, {"migration": "MigrationFile", "return": "None"},
        {"migration": "MigrationFile", "return": "None"}]


def test_each_concrete_store_derives_from_its_own_interface_only():
    assert issubclass(ScriptMigrationStore, BaseMigrationStore)
    assert issubclass(AsyncScriptMigrationStore, AsyncBaseMigrationStore)
    assert not issubclass(ScriptMigrationStore, AsyncBaseMigrationStore)
    assert not issubclass(AsyncScriptMigrationStore, (BaseMigrationStore, ScriptMigrationStore))


@pytest.mark.parametrize("breakage, expected", [
    ("Address.from_string = staticmethod(lambda text: 1 / 0)", "ZeroDivisionError division by zero"),
    ("sys.modules['kerlox_data.errors'] = None",
     "ModuleNotFoundError import of kerlox_data.errors halted; None in sys.modules"),
], ids=["address", "outside module"])
def test_a_start_up_error_reaches_the_importer_unchanged(breakage, expected):
    script = textwrap.dedent(f"""
        import sys
        from kerlox_utils.models.data_models.address import Address
        {breakage}
        try:
            import kerlox.migration.script_migration_store
        except Exception as error:
            print(type(error).__name__, error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == expected
