/* kerlox.migration.script_migration_executor: the migration run manager and its asynchronous twin */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// What the two run managers differ in: their road and the services of that road. A twin is a template argument
/// of its methods, so it has static storage and is handed on by reference: its globals keep their lookup caches
/// in it. It is made before any Python object, so it holds texts, the road and Globals, never an object.
struct Twin {
    NamedFields<Twin> named{};
    const char *name;           // the class's name, a text for the class statement and the errors
    Road road;
    const char *executor_base;  // the annotations of the constructor's executor and store, texts as annotations are
    const char *store_base;
    // Globals of the module, each read where the step uses it so that a patch of the module wins (the transaction
    // decorator when the class is made). A Global keeps the lookup's cache for its own name, which differs by road.
    Global default_store;
    Global state_executor;
    Global transaction;
};

Twin sync_manager{.name = "ScriptMigrationExecutorManager",
                  .road = sync_road,
                  .executor_base = "BaseMigrationExecutor",
                  .store_base = "BaseMigrationStore | None",
                  .default_store = {"ScriptMigrationStore"},
                  .state_executor = {"StateMigrationExecutor"},
                  .transaction = {"transaction"}};
Twin async_manager{.name = "AsyncScriptMigrationExecutorManager",
                   .road = async_road,
                   .executor_base = "AsyncBaseMigrationExecutor",
                   .store_base = "AsyncBaseMigrationStore | None",
                   .default_store = {"AsyncScriptMigrationStore"},
                   .state_executor = {"AsyncStateMigrationExecutor"},
                   .transaction = {"async_transaction"}};

const char *manager_doc =
    "Runs the migrations of the core, the configured contribs and the application, in that order.\n\n"
    "    Attributes:\n"
    "        migration_address (Address): The address of the stored table Migration.\n"
    "        core_loader (MigrationFilesLoader): The core's migration files.\n"
    "        contrib_loaders (list[MigrationFilesLoader]): One loader per configured contrib, in order.\n"
    "        app_loader (MigrationFilesLoader): The application's migration files.\n"
    "        executor (BaseMigrationExecutor): The executor that applies and reverts operations.\n"
    "        store (BaseMigrationStore): The record of applied migrations.\n    ";

// ---- small helpers --------------------------------------------------------------------------

/// `ModuleTypes.<name>`, the global read at each use.
template <Literal L> nb::object module_type_member(const Namespace &ns, Name<L> name) {
    return cached_attribute(ns["ModuleTypes"_n], name);
}

template <Literal L> bool is_module_type(const Namespace &ns, nb::handle value, Name<L> name) {
    return compare(value, module_type_member(ns, name), Py_EQ);
}

bool is_data_migration(const Namespace &ns, nb::handle operation) {
    return is_instance(operation, ns["MigrateData"_n]);
}

/// Contribs share one module type, so a record of theirs belongs to the contrib whose configured name it
/// carries.
bool of_contrib(nb::handle record, nb::handle contrib) {
    nb::object module = cached_attribute(record, "module"_n);
    return compare(module, contrib, Py_EQ);
}

/// The contrib name of a module's files: the loader's own when it has one, else the `module` of the files it
/// lists (a loader may be any iterable of migration files); nothing when neither tells.
nb::object contrib_name(nb::handle loader, nb::handle first_file) {
    if (nb::object name = cached_attribute(loader, "_module_name"_n, OnFailure::nothing_if_missing); name.is_valid())
        return name;
    if (!first_file.is_valid())
        return {};
    return cached_attribute(first_file, "module"_n);
}

/// The work a run may add to its executor: the buffered classes and the deletions kept for the next flush.
/// A failed run's writes are rolled back by its transaction, so its executor goes back to what it held.
class ExecutorWork {
public:
    explicit ExecutorWork(nb::handle executor) : executor_(nb::borrow(executor)) {
        for (size_t i = 0; i < std::size(saved_); ++i)
            if (nb::object list = list_attribute(i); list.is_valid())
                saved_[i] = to_list(list);
    }

    void restore() const {
        for (size_t i = 0; i < std::size(saved_); ++i) {
            nb::object list = list_attribute(i);
            if (!list.is_valid())
                continue;
            nb::object before = saved_[i].is_valid() ? saved_[i] : nb::list();
            if (PySequence_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, before.ptr()) < 0)
                rethrow_python_error();
        }
    }

private:
    /// The executor's list attribute `i`, read afresh: a flush may have replaced the list. Any failure to
    /// read it counts as no list.
    nb::object list_attribute(size_t i) const {
        nb::handle names[] = {"_buffer"_n, "_pending_deletions"_n};
        nb::object value = uncached_attribute(executor_, names[i], OnFailure::nothing);
        return value.is_valid() && PyList_Check(value.ptr()) ? value : nb::object();
    }

    // Kept across the run's suspensions, so held where the collector sees them.
    Held executor_;
    Held saved_[2];  // each list's content before the run; unset where it was no list
};

template <Literal L> nb::object result(const Namespace &ns, Name<L> direction, nb::handle migration) {
    return call{ns["MigrationResult"_n], kw<"direction">(cached_attribute(ns["MigrationDirection"_n], direction)),
                kw<"migration">(migration)};
}

// ---- the run, one body per step for both roads -------------------------------------------------

Co execute(const Twin &twin, nb::handle self, nb::handle number, nb::handle module_type, nb::handle fake,
           nb::handle skip_data_migrations) {
    ExecutorWork work_before(cached_attribute(self, "executor"_n));
    Held results;
    try {
        Held fetching = call{cached_method(cached_attribute(self, "store"_n), "fetch_migrations"_n)};
        Held snapshot = co_await twin.road(fetching);
        set_attribute(self, "_applied_migration_files"_n, snapshot);
        Held applying = call{cached_method(self, "_apply"_n), kw<"migration_number">(number),
                             kw<"module_type">(module_type), kw<"fake">(fake),
                             kw<"skip_data_migrations">(skip_data_migrations)};
        results = co_await twin.road(applying);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Failed or cancelled: nothing of this run may reach a later run's flush.
        work_before.restore();
        throw;
    }
    co_return check_result(results, &PyList_Type, "list");
}

/// What `_apply` passes on to each module.
struct RunFlags {
    nb::handle number, fake, skip_data_migrations;
};

/// `self._apply_migrations(<loader>, ModuleTypes.<type>, ...)`, evaluated as written: the method, the loader
/// (`loader()` reads it), then the type. Modules ahead of the targeted ones go to their latest migration and
/// are never faked.
template <class Loader, Literal L>
nb::object migrate(const Namespace &ns, nb::handle self, Loader loader, Name<L> type, const RunFlags &run,
                   bool targeted) {
    Method apply_migrations = cached_method(self, "_apply_migrations"_n);
    nb::object files = loader();
    nb::object as_type = module_type_member(ns, type);
    if (!targeted)
        return call{apply_migrations, files, as_type, kw<"skip_data_migrations">(run.skip_data_migrations)};
    return call{apply_migrations, files, as_type, run.number, kw<"fake">(run.fake),
                kw<"skip_data_migrations">(run.skip_data_migrations)};
}

Co apply(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle number, nb::handle module_type,
         nb::handle fake, nb::handle skip_data_migrations) {
    RunFlags run{number, fake, skip_data_migrations};
    auto core_loader = [&] { return cached_attribute(self, "core_loader"_n); };
    if (is_module_type(ns, module_type, "CORE"_n)) {
        Held migrating = migrate(ns, self, core_loader, "CORE"_n, run, true);
        Held core = co_await twin.road(migrating);
        co_return check_result(core, &PyList_Type, "list");
    }
    Held results = nb::list();
    Held migrating = migrate(ns, self, core_loader, "CORE"_n, run, false);
    Held migrated = co_await twin.road(migrating);
    extend(results, migrated);
    bool contribs_targeted = is_module_type(ns, module_type, "CONTRIB"_n);
    for (nb::handle loader : each(cached_attribute(self, "contrib_loaders"_n))) {
        migrating = migrate(ns, self, [&] { return nb::borrow(loader); }, "CONTRIB"_n, run, contribs_targeted);
        migrated = co_await twin.road(migrating);
        extend(results, migrated);
    }
    if (!contribs_targeted) {
        migrating = migrate(ns, self, [&] { return cached_attribute(self, "app_loader"_n); }, "APP"_n, run, true);
        migrated = co_await twin.road(migrating);
        extend(results, migrated);
    }
    co_return results;
}

/// `self.executor.flush_buffer()`, for the road to await.
nb::object flush(nb::handle self) {
    return call{cached_method(cached_attribute(self, "executor"_n), "flush_buffer"_n)};
}

/// `operation.<step>(self.executor)`: the method is looked up before the executor is read.
template <Literal L> void run_step(nb::handle operation, Name<L> step, nb::handle self) {
    call{cached_method(operation, step), cached_attribute(self, "executor"_n)};
}

/// A migration's operations, last first, for undoing it.
nb::object reversed_operations(nb::handle instance) {
    nb::object operations = to_list(cached_attribute(instance, "operations"_n));
    if (PyList_Reverse(operations.ptr()) < 0)
        rethrow_python_error();
    return operations;
}

/// `self.get_migration_class(migration)()`.
nb::object migration_instance(nb::handle self, nb::handle migration) {
    return call{call{cached_method(self, "get_migration_class"_n), migration}};
}

/// What one module's run works through: the files listed up to the target, and the applied records above it,
/// the newest first. The snapshot's records of the module type are taken before the loader is listed.
struct ModulePlan {
    Held listed = nb::list();
    Held reverted = nb::list();
};

ModulePlan plan_module(const Namespace &ns, nb::handle self, nb::handle loader, nb::handle module_type,
                       nb::handle number) {
    nb::list of_type;
    nb::object snapshot = cached_attribute(self, "_applied_migration_files"_n);
    for (nb::handle record : each(snapshot)) {
        nb::object type = cached_attribute(record, "type"_n);
        if (compare(type, module_type, Py_EQ))
            append(of_type, record);
    }
    ModulePlan plan;
    nb::object first_file;
    for (nb::handle file : each(loader)) {
        if (!first_file.is_valid())
            first_file = nb::borrow(file);
        if (number.is_none() || compare(cached_attribute(file, "number"_n), number, Py_LE))
            append(plan.listed, file);
    }
    nb::object applied = of_type;
    if (is_module_type(ns, module_type, "CONTRIB"_n)) {
        // A contrib without a name to match by has none of the records: they are other contribs'.
        nb::list own;
        if (nb::object contrib = contrib_name(loader, first_file); contrib.is_valid())
            for (nb::handle record : each(of_type))
                if (of_contrib(record, contrib))
                    append(own, record);
        applied = own;
    }
    // A target of 0 is a target like any other: it reverts everything above 0.
    nb::object last_number = nb::borrow(number);
    Py_ssize_t count = PyList_GET_SIZE(plan.listed.ptr());
    if (last_number.is_none() && count > 0)
        last_number = cached_attribute(PyList_GET_ITEM(plan.listed.ptr(), count - 1), "number"_n);
    if (last_number.is_none())
        return plan;
    for (nb::handle record : each(applied))
        if (compare(cached_attribute(record, "number"_n), last_number, Py_GT))
            append(plan.reverted, record);
    // A later migration builds on the earlier ones, so it is undone first; the sort is stable.
    call{cached_method(plan.reverted, "sort"_n), kw<"key">(call{ns["attrgetter"_n], "number"_n}),
         kw<"reverse">(true)};
    return plan;
}

/// The flags are tested for truth where a step needs them, as the synchronous steps do.
Co apply_migrations(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle loader, nb::handle module_type,
                    nb::handle number, nb::handle fake, nb::handle skip_data_migrations) {
    Held results = nb::list();
    ModulePlan plan = plan_module(ns, self, loader, module_type, number);

    Held replaying = call{cached_method(self, "_init_state_from_applied_migrations"_n), plan.listed, module_type};
    co_await twin.road(replaying);
    // The reverted records, then the listed files; the replay above received the list of files and may have
    // changed it: it is walked as it is now.
    for (bool reverting : {true, false}) {
        for (nb::handle migration : each(reverting ? plan.reverted : plan.listed)) {
            Held instance = migration_instance(self, migration);
            if (!reverting && truthy(call{cached_method(self, "_is_migration_applied"_n), migration, module_type})) {
                for (nb::handle operation : each(cached_attribute(instance, "operations"_n)))
                    run_step(operation, "forward_schema"_n, self);
                continue;
            }
            if (!truthy(fake)) {
                // Each data migration after a flush, then a flush.
                Held operations =
                    reverting ? reversed_operations(instance) : cached_attribute(instance, "operations"_n);
                for (nb::handle operation : each(operations)) {
                    if (is_data_migration(ns, operation)) {
                        Held flushing = flush(self);
                        co_await twin.road(flushing);
                        if (truthy(skip_data_migrations))
                            continue;
                    }
                    if (reverting)
                        run_step(operation, "backward"_n, self);
                    else
                        run_step(operation, "forward"_n, self);
                }
                Held flushing = flush(self);
                co_await twin.road(flushing);
            }
            Held recording =
                reverting ? call{cached_method(cached_attribute(self, "store"_n), "delete_migration"_n), migration}
                          : call{cached_method(cached_attribute(self, "store"_n), "save_migration"_n), migration};
            co_await twin.road(recording);
            append(results, reverting ? result(ns, "BACKWARD"_n, migration) : result(ns, "FORWARD"_n, migration));
        }
    }
    Held registering = call{cached_method(self, "_register_schemas"_n), cached_attribute(self, "executor"_n)};
    co_await twin.road(registering);
    co_return results;
}

Co register_schemas(const Twin &twin, nb::handle executor) {
    // A lookup that fails in any way means the executor offers none.
    Held found = cached_attribute(executor, "register_schemas"_n, OnFailure::nothing);
    if (!found.is_valid())
        co_return nb::none();
    Held registering = call{found};
    co_await twin.road(registering);
    co_return nb::none();
}

/// Rebuild the schema state of the applied files through a fresh state executor each.
Co replay_applied(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle migrations,
                  nb::handle module_type) {
    for (nb::handle migration : each(migrations)) {
        Held instance = migration_instance(self, migration);
        if (!truthy(call{cached_method(self, "_is_migration_applied"_n), migration, module_type}))
            continue;
        Held state = call{ns[twin.state_executor],
                          cached_attribute(cached_attribute(self, "executor"_n), "schemas"_n),
                          kw<"do_fetch_latest_version">(true)};
        for (nb::handle operation : each(cached_attribute(instance, "operations"_n))) {
            if (is_data_migration(ns, operation)) {
                Held flushing = call{cached_method(state, "flush_buffer"_n)};
                co_await twin.road(flushing);
                continue;
            }
            call{cached_method(operation, "forward"_n), state};
        }
        Held flushing = call{cached_method(state, "flush_buffer"_n)};
        co_await twin.road(flushing);
    }
    co_return nb::none();
}

// ---- the plain steps ----------------------------------------------------------------------------

/// Read, compile and run a migration file in a fresh namespace; return what it binds to `Migration`.
nb::object migration_class(const Namespace &ns, nb::handle migration) {
    nb::object text = call{cached_method(cached_attribute(migration, "path"_n), "read_text"_n)};
    // The path itself is the file name, so syntax errors and tracebacks name the migration file. Compiled as
    // written: called from here, compile would take the future features of whichever Python frame called in.
    nb::object code =
        call{ns["compile"_n], text, cached_attribute(migration, "path"_n), "exec"_n, kw<"dont_inherit">(true)};
    // The script sees this module's builtins, as it would if this module's own code ran it: eval would
    // otherwise give it those of whatever frame called in.
    nb::dict globals;
    set_item(globals, "__builtins__"_n, ns.builtins());
    call{ns["eval"_n], code, globals};
    return item(globals, "Migration"_n);
}

nb::object is_migration_applied(const Namespace &ns, nb::handle self, nb::handle migration, nb::handle module_type) {
    nb::object snapshot = cached_attribute(self, "_applied_migration_files"_n);
    for (nb::handle record : each(snapshot)) {
        nb::object recorded = cached_attribute(record, "number"_n);
        if (!compare(recorded, cached_attribute(migration, "number"_n), Py_EQ))
            continue;
        nb::object type = cached_attribute(record, "type"_n);
        if (!compare(type, module_type, Py_EQ))
            continue;
        if (!is_module_type(ns, module_type, "CONTRIB"_n))
            return nb::bool_(true);
        nb::object module = cached_attribute(record, "module"_n);
        if (compare(module, cached_attribute(migration, "module"_n), Py_EQ))
            return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object schema_type_of(const Namespace &ns, nb::handle module_type) {
    nb::handle pairs[][2] = {{"CORE"_n, "CORE"_n}, {"CONTRIB"_n, "CONTRIB"_n}, {"APP"_n, "USER"_n}};
    for (auto &[module, schema] : pairs)
        if (compare(module_type, uncached_attribute(ns["ModuleTypes"_n], module), Py_EQ))
            return uncached_attribute(ns["SchemaTypes"_n], schema);
    raise(PyExc_ValueError, "Unknown module type: %U", format_text(module_type).ptr());
}

nb::object contrib_loaders(const Namespace &ns) {
    nb::list loaders;
    nb::object contribs = cached_attribute(ns["settings"_n], "CONTRIBS"_n);
    for (nb::handle entry : each(contribs)) {
        nb::object root = call{ns["contrib_to_module_root_path"_n], entry};
        nb::object directory = root / cached_attribute(ns["settings"_n], "MIGRATIONS_DIRECTORY_NAME"_n);
        append(loaders, call{ns["MigrationFilesLoader"_n], kw<"migrations_dir">(directory),
                             kw<"module_type">(module_type_member(ns, "CONTRIB"_n)), kw<"module_name">(entry)});
    }
    return loaders;
}

void construct(const Twin &twin, const Namespace &ns, Args &a) {
    nb::handle self = a[0];
    nb::object store = nb::borrow(a[3]);
    set_attribute(self, "core_loader"_n,
                  call{ns["MigrationFilesLoader"_n], kw<"migrations_dir">(ns["CORE_MIGRATIONS_PATH"_n]),
                       kw<"module_type">(module_type_member(ns, "CORE"_n))});
    set_attribute(self, "contrib_loaders"_n, call{cached_method(self, "_get_contrib_loaders"_n)});
    set_attribute(self, "app_loader"_n, a[1]);
    set_attribute(self, "executor"_n, a[2]);
    set_attribute(self, "_applied_migration_files"_n, nb::list());
    // Only a missing store is replaced: an empty one is still the caller's store. The twin's default store
    // leaves its table registration to whoever sets it up.
    if (store.is_none())
        store = call{ns[twin.default_store]};
    set_attribute(self, "store"_n, store);
}

// ---- the classes --------------------------------------------------------------------------------

std::vector<Param> run_params() {
    return {self(), arg("migration_number", "int | None", nb::none()),
            arg("module_type", "ModuleTypes | None", nb::none()), kwonly("fake", "bool", nb::bool_(false)),
            kwonly("skip_data_migrations", "bool", nb::bool_(false))};
}

std::vector<Param> module_params() {
    return {self(), arg("loader", "MigrationFilesLoader"), arg("module_type", "ModuleTypes"),
            arg("migration_number", "int | None", nb::none()), kwonly("fake", "bool", nb::bool_(false)),
            kwonly("skip_data_migrations", "bool", nb::bool_(false))};
}

/// The methods that are the same on both roads, last in the class body: one definition serves both classes.
void common_methods(ClassBuilder &builder, const Namespace &ns) {
    builder
        .def_static({.name = "get_migration_class", .params = {arg("migration", "MigrationFile")},
                     .returns = "type['Migration']",
                     .doc = "Run the migration file and return the class Migration that it defines.",
                     .body = [ns](Args &a) { return migration_class(ns, a[0]); }})
        .def({.name = "_is_migration_applied",
              .params = {self(), arg("migration", "MigrationFile"), arg("module_type", "ModuleTypes")},
              .returns = "bool",
              .doc = "Return whether the run's snapshot holds the migration as applied in the module.",
              .body = [ns](Args &a) { return is_migration_applied(ns, a[0], a[1], a[2]); }})
        .def_static({.name = "_map_module_type_to_schema_type", .params = {arg("module_type", "ModuleTypes")},
                     .returns = "SchemaTypes",
                     .doc = "Return the schema type of the classes that a module type owns.",
                     .body = [ns](Args &a) { return schema_type_of(ns, a[0]); }});
}

/// One run manager class.
template <const Twin &twin> void manager_class(const Namespace &ns) {
    ClassBuilder builder(ns, twin.name);
    builder
        .doc(manager_doc)
        .annotate("migration_address", "Address")
        .attr("migration_address", call{cached_method(ns["Address"_n], "from_string"_n), "resource#Migration"_n})
        .def({.name = "__init__",
              .params = {self(), arg("app_migration_files_loader", "MigrationFilesLoader"),
                         arg("executor", twin.executor_base), arg("store", twin.store_base, nb::none())},
              .returns = "None",
              .body = [ns](Args &a) { construct(twin, ns, a); return nb::none(); }})
        .def(road_method<twin>({.name = "execute", .params = run_params(), .returns = "list[MigrationResult]",
                                .doc = "Migrate every module in one transaction; return the migrations reverted "
                                       "and applied."},
                               [](const Twin &road, Args &a) { return execute(road, a[0], a[1], a[2], a[3], a[4]); }))
        .def_static({.name = "_get_contrib_loaders", .params = {}, .returns = "list[MigrationFilesLoader]",
                     .doc = "Return one migration-file loader per configured contrib, in configuration order.",
                     .body = [ns](Args &) { return contrib_loaders(ns); }})
        .def(road_method<twin>({.name = "_apply", .params = run_params(), .returns = "list[MigrationResult]",
                                .doc = "Migrate the core, the contribs and the application as the module type "
                                       "selects."},
                               [ns](const Twin &road, Args &a) {
                                   return apply(road, ns, a[0], a[1], a[2], a[3], a[4]);
                               }),
             ns[twin.transaction])
        .def(road_method<twin>({.name = "_apply_migrations", .params = module_params(),
                                .returns = "list[MigrationResult]",
                                .doc = "Migrate one module to its target; return its reverted migrations, then its "
                                       "applied ones."},
                               [ns](const Twin &road, Args &a) {
                                   return apply_migrations(road, ns, a[0], a[1], a[2], a[3], a[4], a[5]);
                               }))
        .def(road_method<twin>({.name = "_register_schemas",
                                .params = {self(), arg("executor", "BaseMigrationExecutor")},
                                .returns = "None",
                                .doc = "Let the executor register its schemas when it can."},
                               [](const Twin &road, Args &a) { return register_schemas(road, a[1]); }))
        .def(plain_road_method<twin>({.name = "_init_state_from_applied_migrations",
                                      .params = {self(), arg("migrations", "list[MigrationFile]"),
                                                 arg("module_type", "ModuleTypes")},
                                      .returns = "None",
                                      .doc = "Replay the schema state of the listed migrations that are applied "
                                             "already."},
                                     [ns](const Twin &road, Args &a) {
                                         check_exact(a[1], &PyList_Type, "migrations");
                                         return replay_applied(road, ns, a[0], a[1], a[2]);
                                     }));
    common_methods(builder, ns);
    builder.build();
}

} // namespace

KX_MODULE(script_migration_executor, m) {
    Namespace ns(m);
    ns.import("logging");
    ns.import_from("operator", {"attrgetter"});
    ns.import_from("kerlox_data.transactions", {"transaction", "async_transaction"});
    ns.import_from("kerlox_utils.models.data_models.address", {"Address"});
    ns.import_from("kerlox_utils.models.enums", {"SchemaTypes"});
    ns.import_from("kerlox.configs.constants", {"CORE_MIGRATIONS_PATH"});
    ns.import_from("kerlox.configs.main", {"settings"});
    ns.import_from("kerlox.migration.migration_records",
                   {"MigrationDirection", "MigrationFile", "MigrationResult", "ModuleTypes"});
    ns.import_from("kerlox.migration.executors.base", {"BaseMigrationExecutor", "AsyncBaseMigrationExecutor"});
    ns.import_from("kerlox.migration.executors.state_executor",
                   {"StateMigrationExecutor", "AsyncStateMigrationExecutor"});
    ns.import_from("kerlox.migration.script_migration_store", {"BaseMigrationStore", "AsyncBaseMigrationStore",
                                                               "ScriptMigrationStore", "AsyncScriptMigrationStore"});
    ns.import_from("kerlox.migration.migrations", {"MigrateData"});
    ns.import_from("kerlox.migration.migration_files_loader", {"MigrationFilesLoader"});
    ns.import_from("kerlox.migration.utils", {"contrib_to_module_root_path"});

    // Kept for the framework; nothing is logged.
    set_attribute(m, "logger"_n, call{cached_method(ns["logging"_n], "getLogger"_n), ns.name()});
    manager_class<sync_manager>(ns);
    manager_class<async_manager>(ns);
}
