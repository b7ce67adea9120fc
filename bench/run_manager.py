"""bench/run_manager.py: whole migration runs of the run managers (execute), native against plain Python.

A run migrates the core and an application of 50 migrations, from an empty lakehouse; the later runs start from
an application of 100 or 1,000 migrations, all applied: one goes to the latest again (each applied file is
replayed, then walked as applied), one reverts them all. Through the native standard executor and store: the
same outside objects on every side.
"""
import functools
import itertools
import tempfile
from pathlib import Path
from types import SimpleNamespace

import harness
from python import script_migration_executor as rendering

from kerlox.configs.main import settings
from kerlox.migration import script_migration_executor as native
from kerlox.migration.base_migration_schemas import DefaultMigrationSchemas
from kerlox.migration.executors.standard_executor import DefaultAsyncMigrationExecutor, DefaultMigrationExecutor
from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import ModuleTypes
from kerlox_data.lakehouse import LAKEHOUSE, reset_lakehouse
from kerlox_models.registry import MODEL_CLASSES

MIGRATIONS = 50
RUNS = 20  # whole runs per timing of the system's own work
APPLIED = (100, 1000)  # applied migrations that a replay and a revert of all start from
SIDES = harness.sides(rendering, native)
MANAGERS = {"sync": "ScriptMigrationExecutorManager", "async": "AsyncScriptMigrationExecutorManager"}
EXECUTORS = {"sync": DefaultMigrationExecutor, "async": DefaultAsyncMigrationExecutor}
# How the own-work lines lay out the objects a run reads: as one class built alike, or otherwise (see StandIns).
SAME, OTHER = LAYOUTS = ("same layout", "other layout")


def operations_of(number):
    """What migration `number` does: creates a class; every fifth also changes the class before it, every
    tenth also migrates data."""
    kinds = ["create"]
    if number % 5 == 4:
        kinds.append("update")
    if number % 10 == 9:
        kinds.append("data")
    return kinds


def part(number, extra=False):
    properties = {"name": {"type": "string"}, "count": {"type": "integer"}, "weight": {"type": "number"}}
    if extra:
        properties["note"] = {"type": "string"}
    return {"title": f"Part{number}", "meta_class": "ClassObject", "required": ["name"], "properties": properties}


def migration_text(number):
    operations = []
    for kind in operations_of(number):
        if kind == "create":
            operations.append(f"CreateClass(class_name='Part{number}', new_schema={part(number)!r}, "
                              "schema_type=SchemaTypes.USER)")
        elif kind == "update":
            operations.append(f"UpdateClass(class_name='Part{number - 1}', old_schema={part(number - 1)!r}, "
                              f"new_schema={part(number - 1, extra=True)!r}, schema_type=SchemaTypes.USER)")
        else:
            operations.append("MigrateData(MigrateData.noop, MigrateData.noop)")
    lines = ",\n        ".join(operations)
    return (f'"""Step {number} of the benchmark application."""\n'
            "from kerlox.migration.migrations import CreateClass, MigrateData, Migration as BaseMigration, "
            "UpdateClass\n"
            "from kerlox_utils.models.enums import SchemaTypes\n\n\n"
            f"class Migration(BaseMigration):\n    operations = [\n        {lines},\n    ]\n")


def write_application(directory, migrations):
    directory.mkdir()
    for number in range(1, migrations + 1):
        (directory / f"{number:04d}_step_{number}.py").write_text(migration_text(number))


def stored_classes():
    versions = LAKEHOUSE.state.tables["ClassObject"].versions
    return sorted(version.object_id for version in versions if version.is_latest and not version.is_deleted)


class Runs:
    """Set-ups of one run each, from an empty lakehouse or from `applied` (a state of the lakehouse, which each run
    gets a copy of), to `target`; keeps what each side's first run gave."""

    def __init__(self, loop, road, directory, applied=None, target=None):
        self.loop, self.road, self.directory = loop, road, directory
        self.applied, self.target = applied, target
        self.results = {}

    def setup(self, side, manager_class):
        def prepare():
            if self.applied is None:
                reset_lakehouse()
            else:
                LAKEHOUSE.restore(self.applied)
                LAKEHOUSE.restore(LAKEHOUSE.snapshot())  # the run changes a copy
            MODEL_CLASSES.clear()
            loader = MigrationFilesLoader(self.directory, ModuleTypes.APP)
            manager = manager_class(loader, EXECUTORS[self.road](DefaultMigrationSchemas()))
            if self.road == "async":
                self.loop.run(manager.store._init_migration_table())
                return lambda: self.keep(side, self.loop.run(manager.execute(self.target)))
            return lambda: self.keep(side, manager.execute(self.target))
        return prepare

    def keep(self, side, results):
        self.results.setdefault(side, (results, stored_classes()))

    def verify(self):
        harness.check_same(f"the run's results and stored classes ({self.road})",
                           {side: self.results[side] for side in SIDES})


def applied_state(directory):
    """The lakehouse once every migration of the application under `directory` is applied."""
    reset_lakehouse()
    MODEL_CLASSES.clear()
    native.ScriptMigrationExecutorManager(MigrationFilesLoader(directory, ModuleTypes.APP),
                                          DefaultMigrationExecutor(DefaultMigrationSchemas())).execute()
    return LAKEHOUSE.snapshot()


def on_stand_in(loop, root, repeats):
    print("On the stand-in framework:")
    application = root / "migrations"
    write_application(application, MIGRATIONS)
    for road, name in MANAGERS.items():
        runs = Runs(loop, road, application)
        harness.compare(f"run manager, {MIGRATIONS} migrations ({road})",
                        {side: runs.setup(side, getattr(module, name)) for side, module in SIDES.items()}, repeats,
                        verify=runs.verify)
    for applied in APPLIED:
        # The store finds a stored migration's file under the application's path.
        application_root = root / f"applied_{applied}"
        application = application_root / "migrations"
        application_root.mkdir()
        write_application(application, applied)
        with settings.override(APP_PATH=application_root):
            state = applied_state(application)
            for what, target in (("replay", None), ("revert of all", 0)):
                for road, name in MANAGERS.items():
                    runs = Runs(loop, road, application, state, target)
                    harness.compare(f"{what}, {applied} applied ({road})",
                                    {side: runs.setup(side, getattr(module, name)) for side, module in SIDES.items()},
                                    repeats, verify=runs.verify)


class Loader(list):
    """A loader stand-in: its migration files, and no contrib name."""

    _module_name = None


class Record(SimpleNamespace):
    """An applied migration as the store gives it back in the other layout: a class of its own."""


def filled(number, fields):
    """A namespace filled one attribute at a time, in the order of `fields` for an odd `number` and in the
    reverse order for an even one: two layouts of one class."""
    made = SimpleNamespace()
    for name in (fields if number % 2 else reversed(fields)):
        setattr(made, name, fields[name])
    return made


class StandIns:
    """Do-nothing stand-ins for everything outside the run manager, on one road, for an application of
    `migrations` migrations; with `applied`, the store holds every one of them (and the core's) as applied.

    In the other layout the objects that the run reads keep their attributes elsewhere: the files are filled
    piecemeal in two orders, and the store's records are of another class, built with their keywords in
    another order."""

    def __init__(self, road, migrations=MIGRATIONS, applied=False, layout=SAME):
        self.layout = layout
        self.is_async = road == "async"
        self.MigrateData = type("MigrateData", (SimpleNamespace,), {})
        operation = {"create": SimpleNamespace(forward=type, backward=type, forward_schema=type),
                     "update": SimpleNamespace(forward=type, backward=type, forward_schema=type),
                     "data": self.MigrateData(forward=type, backward=type, forward_schema=type)}
        # Each file's "source" carries the class that running it would define.
        self.files = [self.file("APP", number, [operation[kind] for kind in operations_of(number)])
                      for number in range(1, migrations + 1)]
        self.core = [self.file("CORE", 1, [operation["create"]] * 3)]
        # What the store gives back for an applied file: a record of its own with the same fields.
        if layout == SAME:
            records = [SimpleNamespace(path=file.path, type=file.type, number=file.number, module=file.module)
                       for file in self.core + self.files]
        else:
            records = [Record(module=file.module, number=file.number, type=file.type, path=file.path)
                       for file in self.core + self.files]
        records = records if applied else []
        if self.is_async:
            self.store = SimpleNamespace(fetch_migrations=lambda: harness.answer(records),
                                         save_migration=harness.answer, delete_migration=harness.answer)
            self.executor = SimpleNamespace(flush_buffer=harness.answer, register_schemas=harness.answer,
                                            schemas=None)
            state_executor = SimpleNamespace(flush_buffer=harness.answer)
        else:
            self.store = SimpleNamespace(fetch_migrations=harness.Nothing(records), save_migration=type,
                                         delete_migration=type)
            self.executor = SimpleNamespace(flush_buffer=tuple, register_schemas=tuple, schemas=None)
            state_executor = SimpleNamespace(flush_buffer=tuple)
        # A state executor class: made with the executor's registry, it gives one that does nothing.
        self.state_executor = harness.Nothing(state_executor)

    def file(self, module_type, number, operations):
        # Reading the file gives the class that running it would define.
        migration_class = type("Migration", (), {"operations": operations})
        fields = dict(path=SimpleNamespace(read_text=harness.Nothing(migration_class)), type=module_type,
                      number=number, module=None)
        return SimpleNamespace(**fields) if self.layout == SAME else filled(number, fields)

    def names(self):
        """The module globals that every side's run manager looks up, replaced alike."""
        # Compiling a file's text gives that text, here its class; running it binds the class as Migration.
        compile, eval = harness.first, harness.Storing("Migration")
        return dict(MigrationResult=SimpleNamespace,
                    MigrationDirection=SimpleNamespace(FORWARD="forward", BACKWARD="backward"),
                    ModuleTypes=SimpleNamespace(CORE="CORE", CONTRIB="CONTRIB", APP="APP"),
                    StateMigrationExecutor=self.state_executor, AsyncStateMigrationExecutor=self.state_executor,
                    compile=compile, eval=eval)

    def run_once(self, loop, manager_class, target=None):
        results = self.manager(manager_class).execute(target)
        return loop.run(results) if self.is_async else results

    def manager(self, manager_class):
        manager = manager_class(Loader(self.files), self.executor, self.store)
        manager.core_loader = Loader(self.core)
        manager.contrib_loaders = []
        return manager


# What the own-work lines run: (label, applied migrations, the target, whole runs per timing), on both roads.
# A run from an empty lakehouse; the replay that every later run makes (each applied file replayed into the state
# executor, then walked as applied); and the revert of all of them (target 0).
OWN_WORK = [(f"run manager, {MIGRATIONS} migrations", MIGRATIONS, False, None, RUNS)]
for applied in APPLIED:
    # The replay is quadratic (each file looks for its record from the start of the snapshot), the revert linear.
    OWN_WORK += [(f"replay, {applied} applied", applied, True, None, 1000 // applied),
                 (f"revert of all, {applied} applied", applied, True, 0, 4000 // applied)]


def own_work(loop, repeats):
    """The same runs with every outside object replaced by a stand-in that does nothing."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    reset_lakehouse()  # the transaction around the run copies the lakehouse: keep it empty
    for (what, migrations, applied, target, runs), layout in itertools.product(OWN_WORK, LAYOUTS):
        for road, name in MANAGERS.items():
            stand_ins = StandIns(road, migrations, applied, layout)
            managers = {side: getattr(module, name) for side, module in SIDES.items()}
            with harness.patched(SIDES.values(), MigrateData=stand_ins.MigrateData, **stand_ins.names()):
                harness.check_same(f"the run's results: {what} ({road})",
                                   {side: stand_ins.run_once(loop, manager, target)
                                    for side, manager in managers.items()})
                times = f" x{runs}" if runs > 1 else ""
                shape = "" if layout == SAME else f", {layout}"
                harness.compare(f"own work: {what}{times}{shape} ({road})",
                                {side: own_run(loop, stand_ins, manager, target, runs)
                                 for side, manager in managers.items()}, repeats)


def own_run(loop, stand_ins, manager_class, target, runs):
    """A set-up of `runs` runs of one manager: a single short run is too short to time on its own."""
    def prepare():
        execute = stand_ins.manager(manager_class).execute
        return loop.repeated(execute if target is None else functools.partial(execute, target), runs,
                             stand_ins.is_async)
    return prepare


def main():
    options = harness.arguments(__doc__, repeats=3)
    loop = harness.EventLoop()
    with tempfile.TemporaryDirectory() as root:
        with settings.override(APP_PATH=Path(root), MIGRATIONS_DIRECTORY_NAME="migrations", CONTRIBS=[]):
            if "stand-in" in options.sections:
                on_stand_in(loop, Path(root), options.repeats)
            if "own-work" in options.sections:
                own_work(loop, max(options.repeats, 7))
    loop.close()


if __name__ == "__main__":
    main()
