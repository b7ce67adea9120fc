"""bench/historical_rewrite.py: the standard executor's rewrite of a changed class's rows, native against Python.

On the stand-in framework the rows are read, cleaned, rebuilt and restamped by the real stand-in; only the
one data command that carries them all is taken by a recording operation manager, so that the line measures
the rewrite and not the stand-in lakehouse's write of these rows (about half a second).
That section runs the synchronous executor; the own-work section runs both.
"""
import copy
import runpy
from types import SimpleNamespace

import harness
from python import standard_executor as rendering

import kerlox_data.application
import kerlox_glue as glue
from kerlox.configs.constants import CORE_MIGRATIONS_PATH
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors import standard_executor as native
from kerlox_data.lakehouse import LAKEHOUSE, StoredVersion, reset_lakehouse
from kerlox_data.services.table_schema_manager import TableSchemasManager
from kerlox_models.registry import MODEL_CLASSES
from kerlox_utils.models.data_models.schema import ObjectSchema
from kerlox_utils.models.enums import SchemaTypes
from kerlox_utils.utils.identifier import get_identifier

ROWS = 10_000
FIELDS = {"name": "string", "plate": "string", "wheels": "integer", "doors": "integer", "weight": "number",
          "electric": "boolean", "colour": "string", "seats": "integer", "mileage": "number", "notes": "string"}
# The new version: the seats are described in words now, and a vehicle has an owner.
NEW_FIELDS = {**FIELDS, "seats": "string", "owner": "string"}
del NEW_FIELDS["notes"]
NEW_VERSION = "v2"
SIDES = harness.sides(rendering, native)
EXECUTORS = {"sync": "DefaultMigrationExecutor", "async": "DefaultAsyncMigrationExecutor"}


def vehicle_schema(fields):
    return ObjectSchema(title="Vehicle", meta_class="ClassObject", required=["name"],
                        properties={name: {"type": kind} for name, kind in fields.items()})


def stored_vehicles():
    """The class Vehicle stored by the native executor, and its rows at that version; returns the version."""
    reset_lakehouse()
    MODEL_CLASSES.clear()
    executor = native.DefaultMigrationExecutor(DefaultMigrationSchemas())
    for operation in runpy.run_path(str(CORE_MIGRATIONS_PATH / "0001_initial.py"))["Migration"].operations:
        operation.forward(executor)
    executor.create_class(executor.schemas, "Vehicle", vehicle_schema(FIELDS), SchemaTypes.USER)
    executor.flush_buffer()
    executor.schemas.get_model("Vehicle")(name="first", plate="K-1", wheels=4, doors=5, weight=1400.5,
                                          electric=False, colour="red", seats=5, mileage=12.5, notes="").save()
    table = LAKEHOUSE.state.tables["Vehicle"]
    [first] = table.versions
    # The other rows are copies of the first, as the lakehouse would have stored them.
    for number in range(1, ROWS):
        values = {**first.values, "name": f"vehicle {number}", "plate": f"K-{number}", "seats": number % 9,
                  "mileage": number * 1.5, "electric": number % 2 == 0}
        metadata = copy.deepcopy(first.metadata)
        metadata.update(object_id=get_identifier(), object_version=get_identifier())
        table.versions.append(StoredVersion(object_id=metadata["object_id"], values=values, metadata=metadata))
    return first.metadata["class_version"]


def new_registry():
    schemas = DefaultMigrationSchemas()
    schemas.register_model("Vehicle", vehicle_schema(NEW_FIELDS), SchemaTypes.USER, NEW_VERSION)
    schemas.compile_buffered_classes()
    return schemas


class Recorder:
    """The data application of the rewrite: keeps the first command that each side sends, reports success."""

    def __init__(self, road):
        self.side, self.commands = None, {}
        manager = SimpleNamespace(perform_data_command_lakehouse=self.perform)
        self.application = lambda: SimpleNamespace(operation_manager=manager)
        self.is_async = road == "async"

    def perform(self, command):
        self.commands.setdefault(self.side, command)
        result = SimpleNamespace(success=True)
        return harness.answer(result) if self.is_async else result

    def rewriting(self, loop, side, executor, schemas, prior_version):
        """A set-up of one run of `side`: the call that rewrites the rows."""
        def setup():
            self.side = side
            return call

        def call():
            settled = executor._migrate_historical_data(schemas, "Vehicle", prior_version, NEW_VERSION)
            if self.is_async:
                loop.run(settled)
        return setup

    def verify(self, road):
        harness.check_same(f"the rewritten rows ({road})",
                           {side: self.commands[side].mutations for side in SIDES})


def compare_roads(loop, label, roads, make_executor, schemas, prior_version, repeats):
    for road in roads:
        recorder = Recorder(road)
        name = "AsyncDataApplication" if road == "async" else "DataApplication"
        with harness.patched([kerlox_data.application], **{name: recorder.application}):
            setups = {side: recorder.rewriting(loop, side, make_executor(road, side), schemas, prior_version)
                      for side in SIDES}
            harness.compare(f"{label} ({road})", setups, repeats, verify=lambda: recorder.verify(road))


def on_stand_in(loop, roads, repeats):
    print("On the stand-in framework (the final write recorded, not applied):")
    prior_version = stored_vehicles()
    schemas = new_registry()
    executors = {road: {side: getattr(module, name)(schemas) for side, module in SIDES.items()}
                 for road, name in EXECUTORS.items()}
    compare_roads(loop, f"historical rewrite, {ROWS} rows", roads, lambda road, side: executors[road][side],
                  schemas, prior_version, repeats)


def own_work(loop, roads, repeats):
    """The same rewrite with every outside object replaced by a stand-in that does nothing."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    prior_version = stored_vehicles()
    rows = list(TableSchemasManager().fetch_historical_data(
        glue.SchemaReference(name="Vehicle", version=prior_version)))
    model = new_registry().get_model("Vehicle")
    fields = {name: SimpleNamespace(annotation=field.annotation) for name, field in model.model_fields.items()}
    vehicle = harness.Nothing()
    vehicle.model_fields = fields
    schemas = SimpleNamespace(get_model={"Vehicle": vehicle}.get)
    # Every field validates, but for the one that became text, whose stored numbers fail ("".join refuses them).
    adapters = [(field.annotation, SimpleNamespace(validate_python="".join if name == "seats" else type))
                for name, field in fields.items()]
    versions = SimpleNamespace(get_latest_schema_version=str)
    async_versions = SimpleNamespace(get_latest_schema_version=harness.answer)
    transactions = SimpleNamespace(transaction_id=None, get_root_transaction_id=type(None))
    outside = dict(
        glue=harness.module("glue", SchemaReference=SimpleNamespace, UpdateData=SimpleNamespace,
                            DataCommand=SimpleNamespace, Version=SimpleNamespace(LATEST="$latest")),
        HistoricalSchemaVersionManager=harness.Nothing(versions),
        AsyncHistoricalSchemaVersionManager=harness.Nothing(async_versions),
        KerloxTransactionManager=harness.Nothing(transactions), KerloxAsyncTransactionManager=harness.Nothing(transactions),
        model_to_data=harness.Nothing(SimpleNamespace(data={})),
        TypeAdapter=harness.choose(adapters), ValidationError=TypeError,
    )

    def make_executor(road, side):
        executor = getattr(SIDES[side], EXECUTORS[road])(schemas)
        if road == "async":
            async def fetch(reference):
                for row in rows:
                    yield row
            executor._table_schemas_manager = SimpleNamespace(fetch_historical_data=fetch)
        else:
            executor._table_schemas_manager = SimpleNamespace(fetch_historical_data=lambda reference: iter(rows))
        return executor

    with harness.patched(SIDES.values(), **outside):
        compare_roads(loop, f"own work: historical rewrite, {ROWS} rows", roads, make_executor, schemas,
                      prior_version, repeats)


def main():
    options = harness.arguments(__doc__, repeats=2)
    loop = harness.EventLoop()
    if "stand-in" in options.sections:
        on_stand_in(loop, ["sync"], options.repeats)
    if "own-work" in options.sections:
        own_work(loop, ["sync", "async"], max(options.repeats, 5))
    loop.close()


if __name__ == "__main__":
    main()
