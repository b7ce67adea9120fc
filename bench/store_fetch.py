"""bench/store_fetch.py: the applied-migration stores' fetch_migrations, native against plain Python."""
import functools
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import harness
from python import script_migration_store as rendering

import kerlox_glue as glue
from kerlox.configs.main import settings
from kerlox.migration import script_migration_store as native
from kerlox.migration.migration_records import MigrationFile, ModuleTypes
from kerlox_data.lakehouse import reset_lakehouse
from kerlox_data.transactions.manager import KerloxTransactionManager

ROWS = 1000
EMPTY_FETCHES = 2000
CONTRIB = "bench_contrib.apps.Config"
SIDES = harness.sides(rendering, native)
STORES = {"async": "AsyncScriptMigrationStore", "sync": "ScriptMigrationStore"}


def stores(table="Migration"):
    """Each road's store of every side, on one data layer: {road: {side: store}}.

    Building a synchronous store registers its table; another `table` is registered under its own name.
    """
    sides = {road: {side: getattr(module, name)() for side, module in SIDES.items()} for road, name in STORES.items()}
    if table != "Migration":
        for by_side in sides.values():
            for store in by_side.values():
                store.MIGRATION_TABLE = table
        sides["sync"]["native"]._init_migration_table()
    return sides


def fetch_once(loop, road, store):
    if road == "async":
        return lambda: loop.run(store.fetch_migrations())
    return store.fetch_migrations


def fetch_many(loop, road, store):
    return loop.repeated(store.fetch_migrations, EMPTY_FETCHES, road == "async")


def check(loop, sides):
    for road, by_side in sides.items():
        harness.check_same(f"fetch_migrations ({road})",
                           {side: fetch_once(loop, road, store)() for side, store in by_side.items()})


def measure(loop, full, empty, label, repeats, row_fetches=1):
    """Both roads: fetches of every stored row (several per timed run when one is short), and many fetches of
    an empty table."""
    for road, by_side in full.items():
        times = f" x{row_fetches}" if row_fetches > 1 else ""
        harness.compare(f"{label}{ROWS} rows{times} ({road})",
                        {side: harness.ready(loop.repeated(store.fetch_migrations, row_fetches, road == "async"))
                         for side, store in by_side.items()}, repeats)
    for road, by_side in empty.items():
        harness.compare(f"{label}empty x{EMPTY_FETCHES} ({road})",
                        {side: harness.ready(fetch_many(loop, road, store)) for side, store in by_side.items()},
                        repeats)


def applied_migrations():
    """What a long-lived application has recorded: a few of the core, some of a contrib, most its own."""
    for number in range(ROWS):
        if number < 10:
            yield MigrationFile(path=Path(f"{number:04d}_core.py"), type=ModuleTypes.CORE, number=number)
        elif number < 100:
            yield MigrationFile(path=Path(f"{number:04d}_contrib.py"), type=ModuleTypes.CONTRIB, number=number,
                                module=CONTRIB)
        else:
            yield MigrationFile(path=Path(f"{number:04d}_app_step.py"), type=ModuleTypes.APP, number=number,
                                applied_at=1.7e9 + number)


def store_rows(store):
    """Write the applied migrations as the store writes them, in one data command."""
    inserts = []
    for migration in applied_migrations():
        data = store._build_migration_data(migration)
        address, metadata = store._build_migration_metadata(migration)
        data["_metadata"], data["_object_id"] = metadata, address.object_id
        inserts.append(glue.InsertData(schema=glue.SchemaReference(name="Migration", version=glue.Version.LATEST),
                                       data=[glue.Data(data=data)]))
    manager = KerloxTransactionManager()
    result = store._operation_manager.perform_data_command_lakehouse(command=glue.DataCommand(
        mutations=inserts, root_transaction_id=manager.get_root_transaction_id(),
        transaction_id=manager.transaction_id))
    assert result.success, result.message


def contrib_package(root):
    """A contrib on the import path, whose migrations the fetched records point into."""
    (root / "bench_contrib").mkdir()
    (root / "bench_contrib" / "__init__.py").write_text("")
    (root / "bench_contrib" / "apps.py").write_text("class Config:\n    pass\n")
    sys.path.insert(0, str(root))


def on_stand_in(loop, repeats):
    """Check the rendering on the stand-in and, given repeats, measure it there; returns the stored rows."""
    reset_lakehouse()
    empty = stores(table="EmptyMigration")
    full = stores()
    check(loop, empty)
    store_rows(full["sync"]["native"])
    check(loop, full)
    if repeats:
        print("On the stand-in framework:")
        measure(loop, full, empty, "store fetch, ", repeats)
    every_row = glue.QueryStatement(table=glue.SchemaReference(name="Migration", version=glue.Version.LATEST))
    return [row.data for row in full["sync"]["native"]._operation_manager.query_lakehouse(statement=every_row).data]


def own_work(loop, repeats, stored_rows):
    """The same fetches with every outside object replaced by a stand-in that does nothing."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    thing = harness.Nothing()
    thing.child = thing
    metadata = harness.Nothing()
    metadata.address = thing
    module_types = harness.Nothing()
    module_types.CORE = SimpleNamespace(value="CORE")
    outside = dict(
        glue=harness.module("glue", Field=thing, FieldReference=thing, Condition=thing, Conditions=thing,
                            Value=thing, QueryStatement=thing, SchemaReference=thing,
                            Version=SimpleNamespace(LATEST=thing), FieldLookup=SimpleNamespace(EQ=thing, ISNULL=thing),
                            FilterConnector=SimpleNamespace(OR=thing)),
        Metadata=metadata, MigrationFile=harness.Nothing(), ModuleTypes=module_types,
        contrib_to_module_root_path=thing,
        settings=SimpleNamespace(APP_PATH=thing, MIGRATIONS_DIRECTORY_NAME="migrations"),
        CORE_MIGRATIONS_PATH=thing,
    )
    answers = {"full": SimpleNamespace(success=True, data=[SimpleNamespace(data=row) for row in stored_rows]),
               "empty": SimpleNamespace(success=True, data=[])}
    sides = {"full": stores(), "empty": stores()}
    for kind, by_road in sides.items():
        for road, by_side in by_road.items():
            for store in by_side.values():
                store._operation_manager = operation_manager(road, answers[kind])
    with harness.patched(SIDES.values(), **outside):
        check(loop, sides["full"])
        check(loop, sides["empty"])
        # A fetch of the rows alone takes well under a millisecond here: it is timed twenty at a time.
        measure(loop, sides["full"], sides["empty"], "own work: store fetch, ", repeats, row_fetches=20)


def operation_manager(road, result):
    if road == "async":
        return SimpleNamespace(query_lakehouse=functools.partial(harness.answer, result))
    return SimpleNamespace(query_lakehouse=harness.Nothing(result))


def main():
    options = harness.arguments(__doc__, repeats=7)
    loop = harness.EventLoop()
    with tempfile.TemporaryDirectory() as root:
        contrib_package(Path(root))
        with settings.override(APP_PATH=Path(root) / "app", MIGRATIONS_DIRECTORY_NAME="migrations"):
            stored_rows = on_stand_in(loop, options.repeats if "stand-in" in options.sections else 0)
            if "own-work" in options.sections:
                own_work(loop, options.repeats, stored_rows)
    loop.close()


if __name__ == "__main__":
    main()
