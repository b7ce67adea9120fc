"""bench/python/script_migration_executor.py: a migration run of both run managers as plain Python.

The managers derive from the native classes: their constructors, contrib loaders and schema-type mapping
are not part of a run and stay native.
"""
from operator import attrgetter

from kerlox_data.transactions import async_transaction, transaction
from kerlox.migration import script_migration_executor as native
from kerlox.migration.executors.state_executor import AsyncStateMigrationExecutor, StateMigrationExecutor
from kerlox.migration.migration_records import MigrationDirection, MigrationResult, ModuleTypes
from kerlox.migration.migrations import MigrateData

_WORK = ("_buffer", "_pending_deletions")  # what a run may add to its executor's work

# Module globals, so that the rendering compiled by Cython looks them up at each use as Python does: Cython
# reads a builtin that the module does not bind once, at import, and would never see the benchmark's stand-ins.
compile = compile
eval = eval


def _checked_list(value):
    if value is not None and type(value) is not list:
        raise TypeError(f"Expected list, got {type(value).__name__:.200}")
    return value


def _work_of(executor):
    """The executor's buffered and pending work, as lists of what they hold (None where there is no list)."""
    work = []
    for name in _WORK:
        try:
            value = getattr(executor, name)
        except Exception:
            value = None
        work.append(value if isinstance(value, list) else None)
    return work


def _restore(executor, saved):
    """A failed run's writes are rolled back by its transaction: its executor goes back to what it held."""
    for current, before in zip(_work_of(executor), saved):
        if current is not None:
            current[:] = before if before is not None else []


def _plan(manager, loader, module_type, migration_number):
    """The files listed up to the target, and the applied records above it, the newest first."""
    of_type = [record for record in manager._applied_migration_files if record.type == module_type]
    listed, first_file = [], None
    for file in loader:
        if first_file is None:
            first_file = file
        if migration_number is None or file.number <= migration_number:
            listed.append(file)
    applied = of_type
    if module_type == ModuleTypes.CONTRIB:
        # Contribs share one module type: a record of theirs belongs to the contrib whose name it carries,
        # the loader's own or that of the files it lists.
        contrib_name = getattr(loader, "_module_name", _UNKNOWN)
        if contrib_name is _UNKNOWN and first_file is not None:
            contrib_name = first_file.module
        # A contrib without a name to match by has none of the records: they are other contribs'.
        applied = [] if contrib_name is _UNKNOWN else [record for record in of_type if record.module == contrib_name]
    # A target of 0 is a target like any other: it reverts everything above 0.
    last_number = migration_number
    if last_number is None and listed:
        last_number = listed[-1].number
    if last_number is None:
        return listed, []
    reverted = [record for record in applied if record.number > last_number]
    # A later migration builds on the earlier ones, so it is undone first; the sort is stable.
    reverted.sort(key=attrgetter("number"), reverse=True)
    return listed, reverted


_UNKNOWN = object()  # the contrib name of a loader that carries none


class _Steps:
    """The plain steps, the same on both roads."""

    @staticmethod
    def get_migration_class(migration):
        text = migration.path.read_text()
        # The path itself is the file name, so syntax errors and tracebacks name the migration file.
        code = compile(text, migration.path, "exec", dont_inherit=True)
        namespace = {}
        eval(code, namespace)
        return namespace["Migration"]

    def _is_migration_applied(self, migration, module_type):
        for record in self._applied_migration_files:
            if record.number == migration.number and record.type == module_type:
                if module_type != ModuleTypes.CONTRIB or record.module == migration.module:
                    return True
        return False


class ScriptMigrationExecutorManager(_Steps, native.ScriptMigrationExecutorManager):
    def execute(self, migration_number=None, module_type=None, *, fake=False, skip_data_migrations=False):
        executor = self.executor
        saved = [None if work is None else list(work) for work in _work_of(executor)]
        try:
            self._applied_migration_files = self.store.fetch_migrations()
            results = self._apply(migration_number=migration_number, module_type=module_type, fake=fake,
                                  skip_data_migrations=skip_data_migrations)
        except BaseException:
            _restore(executor, saved)
            raise
        return _checked_list(results)

    @transaction
    def _apply(self, migration_number=None, module_type=None, *, fake=False, skip_data_migrations=False):
        results = []
        if module_type == ModuleTypes.CORE:
            return _checked_list(self._apply_migrations(self.core_loader, ModuleTypes.CORE, migration_number,
                                                        fake=fake, skip_data_migrations=skip_data_migrations))
        # Modules ahead of the targeted ones go to their latest migration and are never faked.
        results.extend(self._apply_migrations(self.core_loader, ModuleTypes.CORE,
                                              skip_data_migrations=skip_data_migrations))
        if module_type == ModuleTypes.CONTRIB:
            for loader in self.contrib_loaders:
                results.extend(self._apply_migrations(loader, ModuleTypes.CONTRIB, migration_number, fake=fake,
                                                      skip_data_migrations=skip_data_migrations))
            return results
        for loader in self.contrib_loaders:
            results.extend(self._apply_migrations(loader, ModuleTypes.CONTRIB,
                                                  skip_data_migrations=skip_data_migrations))
        results.extend(self._apply_migrations(self.app_loader, ModuleTypes.APP, migration_number, fake=fake,
                                              skip_data_migrations=skip_data_migrations))
        return results

    def _apply_migrations(self, loader, module_type, migration_number=None, *, fake=False,
                          skip_data_migrations=False):
        results = []
        listed, reverted = _plan(self, loader, module_type, migration_number)
        self._init_state_from_applied_migrations(listed, module_type)
        for record in reverted:
            migration_class_instance = self.get_migration_class(record)()
            if not fake:
                # Undone in reverse order, each data migration after a flush, then a flush.
                operations = list(migration_class_instance.operations)
                operations.reverse()
                for operation in operations:
                    if isinstance(operation, MigrateData):
                        self.executor.flush_buffer()
                        if skip_data_migrations:
                            continue
                    operation.backward(self.executor)
                self.executor.flush_buffer()
            self.store.delete_migration(record)
            results.append(MigrationResult(direction=MigrationDirection.BACKWARD, migration=record))
        for file in listed:
            migration_class_instance = self.get_migration_class(file)()
            if self._is_migration_applied(file, module_type):
                for operation in migration_class_instance.operations:
                    operation.forward_schema(self.executor)
                continue
            if not fake:
                for operation in migration_class_instance.operations:
                    if isinstance(operation, MigrateData):
                        self.executor.flush_buffer()
                        if skip_data_migrations:
                            continue
                    operation.forward(self.executor)
                self.executor.flush_buffer()
            self.store.save_migration(file)
            results.append(MigrationResult(direction=MigrationDirection.FORWARD, migration=file))
        self._register_schemas(self.executor)
        return results

    def _register_schemas(self, executor):
        try:
            register_schemas = executor.register_schemas
        except Exception:  # a lookup that fails in any way means the executor offers none
            return
        register_schemas()

    def _init_state_from_applied_migrations(self, migrations, module_type):
        if type(migrations) is not list:
            raise TypeError(f"Argument 'migrations' has incorrect type (expected list, "
                            f"got {type(migrations).__name__:.200})")
        for migration in migrations:
            migration_class_instance = self.get_migration_class(migration)()
            if not self._is_migration_applied(migration, module_type):
                continue
            state_executor = StateMigrationExecutor(self.executor.schemas, do_fetch_latest_version=True)
            for operation in migration_class_instance.operations:
                if isinstance(operation, MigrateData):
                    state_executor.flush_buffer()
                    continue
                operation.forward(state_executor)
            state_executor.flush_buffer()


class AsyncScriptMigrationExecutorManager(_Steps, native.AsyncScriptMigrationExecutorManager):
    async def execute(self, migration_number=None, module_type=None, *, fake=False, skip_data_migrations=False):
        executor = self.executor
        saved = [None if work is None else list(work) for work in _work_of(executor)]
        try:
            self._applied_migration_files = await self.store.fetch_migrations()
            results = await self._apply(migration_number=migration_number, module_type=module_type, fake=fake,
                                        skip_data_migrations=skip_data_migrations)
        except BaseException:
            _restore(executor, saved)
            raise
        return _checked_list(results)

    @async_transaction
    async def _apply(self, migration_number=None, module_type=None, *, fake=False, skip_data_migrations=False):
        results = []
        if module_type == ModuleTypes.CORE:
            return _checked_list(await self._apply_migrations(self.core_loader, ModuleTypes.CORE, migration_number,
                                                              fake=fake, skip_data_migrations=skip_data_migrations))
        results.extend(await self._apply_migrations(self.core_loader, ModuleTypes.CORE,
                                                    skip_data_migrations=skip_data_migrations))
        if module_type == ModuleTypes.CONTRIB:
            for loader in self.contrib_loaders:
                results.extend(await self._apply_migrations(loader, ModuleTypes.CONTRIB, migration_number, fake=fake,
                                                            skip_data_migrations=skip_data_migrations))
            return results
        for loader in self.contrib_loaders:
            results.extend(await self._apply_migrations(loader, ModuleTypes.CONTRIB,
                                                        skip_data_migrations=skip_data_migrations))
        results.extend(await self._apply_migrations(self.app_loader, ModuleTypes.APP, migration_number, fake=fake,
                                                    skip_data_migrations=skip_data_migrations))
        return results

    async def _apply_migrations(self, loader, module_type, migration_number=None, *, fake=False,
                                skip_data_migrations=False):
        results = []
        listed, reverted = _plan(self, loader, module_type, migration_number)
        await self._init_state_from_applied_migrations(listed, module_type)
        for record in reverted:
            migration_class_instance = self.get_migration_class(record)()
            if not fake:
                operations = list(migration_class_instance.operations)
                operations.reverse()
                for operation in operations:
                    if isinstance(operation, MigrateData):
                        await self.executor.flush_buffer()
                        if skip_data_migrations:
                            continue
                    operation.backward(self.executor)
                await self.executor.flush_buffer()
            await self.store.delete_migration(record)
            results.append(MigrationResult(direction=MigrationDirection.BACKWARD, migration=record))
        for file in listed:
            migration_class_instance = self.get_migration_class(file)()
            if self._is_migration_applied(file, module_type):
                for operation in migration_class_instance.operations:
                    operation.forward_schema(self.executor)
                continue
            if not fake:
                for operation in migration_class_instance.operations:
                    if isinstance(operation, MigrateData):
                        await self.executor.flush_buffer()
                        if skip_data_migrations:
                            continue
                    operation.forward(self.executor)
                await self.executor.flush_buffer()
            await self.store.save_migration(file)
            results.append(MigrationResult(direction=MigrationDirection.FORWARD, migration=file))
        await self._register_schemas(self.executor)
        return results

    async def _register_schemas(self, executor):
        try:
            register_schemas = executor.register_schemas
        except Exception:  # a lookup that fails in any way means the executor offers none
            return
        await register_schemas()

    def _init_state_from_applied_migrations(self, migrations, module_type):
        # The argument is checked at the call; the replay runs when the coroutine is awaited.
        if type(migrations) is not list:
            raise TypeError(f"Argument 'migrations' has incorrect type (expected list, "
                            f"got {type(migrations).__name__:.200})")
        return self._replay(migrations, module_type)

    async def _replay(self, migrations, module_type):
        for migration in migrations:
            migration_class_instance = self.get_migration_class(migration)()
            if not self._is_migration_applied(migration, module_type):
                continue
            state_executor = AsyncStateMigrationExecutor(self.executor.schemas, do_fetch_latest_version=True)
            for operation in migration_class_instance.operations:
                if isinstance(operation, MigrateData):
                    await state_executor.flush_buffer()
                    continue
                operation.forward(state_executor)
            await state_executor.flush_buffer()
