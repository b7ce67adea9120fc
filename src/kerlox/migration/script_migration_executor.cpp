/* kerlox.migration.script_migration_executor: the migration run manager and its asynchronous twin */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// What the two run managers differ in: their road and the services of that road.
struct Twin {
    const char *name;
    Road road;
    const char *executor_base;
    const char *store_base;
    const char *default_store;
    const char *state_executor;
    const char *transaction;
};

constexpr Twin sync_manager{"ScriptMigrationExecutorManager", sync_road, "BaseMigrationExecutor",
                            "BaseMigrationStore | None", "ScriptMigrationStore", "StateMigrationExecutor",
                            "transaction"};
constexpr Twin async_manager{"AsyncScriptMigrationExecutorManager", async_road, "AsyncBaseMigrationExecutor",
                             "AsyncBaseMigrationStore | None", "AsyncScriptMigrationStore",
                             "AsyncStateMigrationExecutor", "async_transaction"};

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

nb::object member(const Namespace &ns, const char *enumeration, const char *name) {
    return ns[enumeration].attr(name);
}

bool is_data_migration(const Namespace &ns, nb::handle operation) {
    int found = PyObject_IsInstance(operation.ptr(), ns["MigrateData"].ptr());
    if (found < 0)
        rethrow_python_error();
    return found;
}

/// Contribs share one module type, so a record of theirs belongs to the contrib whose configured name
/// it carries; `contrib` gives that name, or nothing when it is unknown and the type alone decides.
template <class ContribName>
bool in_module(const Namespace &ns, nb::handle record, nb::handle module_type, ContribName contrib) {
    if (!truthy(equals(record.attr("type"), module_type)))
        return false;
    if (!truthy(equals(module_type, member(ns, "ModuleTypes", "CONTRIB"))))
        return true;
    nb::object name = contrib();
    return !name.is_valid() || truthy(equals(record.attr("module"), name));
}

/// The contrib name of a module's files: the loader's own when it has one, else the `module` of the files it
/// lists (a loader may be any iterable of migration files); nothing when neither tells.
nb::object contrib_name(nb::handle loader, nb::handle first_file) {
    PyObject *name = PyObject_GetAttrString(loader.ptr(), "_module_name");
    if (name)
        return nb::steal(name);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow_python_error();
    PyErr_Clear();
    if (!first_file.is_valid())
        return {};
    return first_file.attr("module");
}

/// The work a run may add to its executor: the buffered classes and the deletions kept for the next flush.
/// A failed run's writes are rolled back by its transaction, so its executor goes back to what it held.
class ExecutorWork {
public:
    explicit ExecutorWork(nb::handle executor) : executor_(nb::borrow(executor)) {
        for (const char *name : lists)
            if (nb::object list = list_attribute(name); list.is_valid())
                saved_.emplace_back(name, to_list(list));
    }

    void restore() const {
        for (const char *name : lists) {
            nb::object list = list_attribute(name);
            if (!list.is_valid())
                continue;
            nb::object before = nb::list();
            for (const auto &[saved_name, content] : saved_)
                if (saved_name == name)
                    before = content;
            if (PySequence_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, before.ptr()) < 0)
                rethrow_python_error();
        }
    }

private:
    static constexpr const char *lists[] = {"_buffer", "_pending_deletions"};

    nb::object list_attribute(const char *name) const {
        nb::object value = nb::getattr(executor_, name, nb::none());
        return PyList_Check(value.ptr()) ? value : nb::object();
    }

    nb::object executor_;
    std::vector<std::pair<const char *, nb::object>> saved_;
};

nb::object result(const Namespace &ns, const char *direction, nb::handle migration) {
    return ns["MigrationResult"](nb::arg("direction") = member(ns, "MigrationDirection", direction),
                                 nb::arg("migration") = migration);
}

// ---- the run, one body per step for both roads -------------------------------------------------

Co execute(Twin twin, nb::object self, nb::object number, nb::object module_type, nb::object fake,
           nb::object skip_data_migrations) {
    ExecutorWork work_before(self.attr("executor"));
    nb::object results;
    try {
        nb::object snapshot = co_await twin.road(self.attr("store").attr("fetch_migrations")());
        self.attr("_applied_migration_files") = snapshot;
        results = co_await twin.road(self.attr("_apply")(
            nb::arg("migration_number") = number, nb::arg("module_type") = module_type, nb::arg("fake") = fake,
            nb::arg("skip_data_migrations") = skip_data_migrations));
    } catch (...) {
        // Failed or cancelled: nothing of this run may reach a later run's flush.
        work_before.restore();
        throw;
    }
    co_return check_result(results, &PyList_Type, "list");
}

Co apply(Twin twin, Namespace ns, nb::object self, nb::object number, nb::object module_type, nb::object fake,
         nb::object skip_data_migrations) {
    nb::list results;
    auto migrate = [&](nb::handle loader, const char *type, bool targeted) {
        nb::object apply_migrations = self.attr("_apply_migrations");
        nb::object as_type = member(ns, "ModuleTypes", type);
        // Modules ahead of the targeted ones go to their latest migration and are never faked.
        if (!targeted)
            return apply_migrations(loader, as_type, nb::arg("skip_data_migrations") = skip_data_migrations);
        return apply_migrations(loader, as_type, number, nb::arg("fake") = fake,
                                nb::arg("skip_data_migrations") = skip_data_migrations);
    };
    if (truthy(equals(module_type, member(ns, "ModuleTypes", "CORE")))) {
        nb::object core = co_await twin.road(migrate(self.attr("core_loader"), "CORE", true));
        co_return check_result(core, &PyList_Type, "list");
    }
    results.attr("extend")(co_await twin.road(migrate(self.attr("core_loader"), "CORE", false)));
    bool contribs_targeted = truthy(equals(module_type, member(ns, "ModuleTypes", "CONTRIB")));
    nb::object loaders = self.attr("contrib_loaders");
    for (nb::handle loader : loaders)
        results.attr("extend")(co_await twin.road(migrate(loader, "CONTRIB", contribs_targeted)));
    if (!contribs_targeted)
        results.attr("extend")(co_await twin.road(migrate(self.attr("app_loader"), "APP", true)));
    co_return results;
}

/// The applied records of one module that lie above its target, the newest first.
nb::object records_to_revert(const Namespace &ns, nb::handle self, nb::handle module_type, nb::handle number,
                             nb::handle listed, nb::handle contrib) {
    nb::list applied;
    nb::object snapshot = self.attr("_applied_migration_files");
    for (nb::handle record : snapshot)
        if (in_module(ns, record, module_type, [&] { return nb::borrow(contrib); }))
            applied.append(record);
    // A target of 0 is a target like any other: it reverts everything above 0.
    nb::object last_number = nb::borrow(number);
    if (last_number.is_none() && PyList_GET_SIZE(listed.ptr()) > 0)
        last_number = nb::borrow(listed)[-1].attr("number");
    nb::list reverted;
    if (last_number.is_none())
        return reverted;
    for (nb::handle record : applied)
        if (compare(record.attr("number"), last_number, Py_GT))
            reverted.append(record);
    // A later migration builds on the earlier ones, so it is undone first; the sort is stable.
    reverted.attr("sort")(nb::arg("key") = ns["attrgetter"]("number"), nb::arg("reverse") = true);
    return reverted;
}

Co flush(Twin twin, nb::object self) {
    co_await twin.road(self.attr("executor").attr("flush_buffer")());
    co_return nb::none();
}

/// Undo one migration: its operations in reverse order, each data migration after a flush, then a flush.
Co revert(Twin twin, Namespace ns, nb::object self, nb::object instance, nb::object skip_data_migrations) {
    nb::object operations = to_list(instance.attr("operations"));
    operations.attr("reverse")();
    for (nb::handle operation : operations) {
        if (is_data_migration(ns, operation)) {
            co_await flush(twin, self);
            if (truthy(skip_data_migrations))
                continue;
        }
        operation.attr("backward")(self.attr("executor"));
    }
    co_await flush(twin, self);
    co_return nb::none();
}

Co forward(Twin twin, Namespace ns, nb::object self, nb::object instance, nb::object skip_data_migrations) {
    nb::object operations = instance.attr("operations");
    for (nb::handle operation : operations) {
        if (is_data_migration(ns, operation)) {
            co_await flush(twin, self);
            if (truthy(skip_data_migrations))
                continue;
        }
        operation.attr("forward")(self.attr("executor"));
    }
    co_await flush(twin, self);
    co_return nb::none();
}

/// The flags are tested for truth where a step needs them, as the synchronous steps do.
Co apply_migrations(Twin twin, Namespace ns, nb::object self, nb::object loader, nb::object module_type,
                    nb::object number, nb::object fake, nb::object skip_data_migrations) {
    nb::list results;
    nb::list listed;
    nb::object first_file;
    for (nb::handle file : loader) {
        if (!first_file.is_valid())
            first_file = nb::borrow(file);
        if (number.is_none() || compare(file.attr("number"), number, Py_LE))
            listed.append(file);
    }
    nb::object contrib = contrib_name(loader, first_file);
    nb::object reverted = records_to_revert(ns, self, module_type, number, listed, contrib);

    co_await twin.road(self.attr("_init_state_from_applied_migrations")(listed, module_type));
    for (nb::handle record : reverted) {
        nb::object instance = self.attr("get_migration_class")(record)();
        if (!truthy(fake))
            co_await revert(twin, ns, self, instance, skip_data_migrations);
        co_await twin.road(self.attr("store").attr("delete_migration")(record));
        results.append(result(ns, "BACKWARD", record));
    }
    // Iterated as any iterable: the replay above received this very list and may have changed it.
    for (nb::handle file : nb::object(listed)) {
        nb::object instance = self.attr("get_migration_class")(file)();
        if (truthy(self.attr("_is_migration_applied")(file, module_type))) {
            nb::object operations = instance.attr("operations");
            for (nb::handle operation : operations)
                operation.attr("forward_schema")(self.attr("executor"));
            continue;
        }
        if (!truthy(fake))
            co_await forward(twin, ns, self, instance, skip_data_migrations);
        co_await twin.road(self.attr("store").attr("save_migration")(file));
        results.append(result(ns, "FORWARD", file));
    }
    co_await twin.road(self.attr("_register_schemas")(self.attr("executor")));
    co_return results;
}

Co register_schemas(Twin twin, nb::object executor) {
    PyObject *found = PyObject_GetAttrString(executor.ptr(), "register_schemas");
    if (!found) {
        PyErr_Clear();  // a lookup that fails in any way means the executor offers none
        co_return nb::none();
    }
    co_await twin.road(nb::steal(found)());
    co_return nb::none();
}

/// Rebuild the schema state of the applied files through a fresh state executor each.
Co replay_applied(Twin twin, Namespace ns, nb::object self, nb::object migrations, nb::object module_type) {
    for (nb::handle migration : migrations) {
        nb::object instance = self.attr("get_migration_class")(migration)();
        if (!truthy(self.attr("_is_migration_applied")(migration, module_type)))
            continue;
        nb::object schemas = self.attr("executor").attr("schemas");
        nb::object state = ns[twin.state_executor](schemas, nb::arg("do_fetch_latest_version") = true);
        nb::object operations = instance.attr("operations");
        for (nb::handle operation : operations) {
            if (is_data_migration(ns, operation)) {
                co_await twin.road(state.attr("flush_buffer")());
                continue;
            }
            operation.attr("forward")(state);
        }
        co_await twin.road(state.attr("flush_buffer")());
    }
    co_return nb::none();
}

// ---- the plain steps ----------------------------------------------------------------------------

/// Read, compile and run a migration file in a fresh namespace; return what it binds to `Migration`.
nb::object migration_class(const Namespace &ns, nb::handle migration) {
    nb::object text = migration.attr("path").attr("read_text")();
    // The path itself is the file name, so syntax errors and tracebacks name the migration file.
    nb::object code = ns["compile"](text, migration.attr("path"), "exec");
    nb::dict globals;
    ns["eval"](code, globals);
    return item(globals, "Migration");
}

nb::object is_migration_applied(const Namespace &ns, nb::handle self, nb::handle migration, nb::handle module_type) {
    nb::object snapshot = self.attr("_applied_migration_files");
    for (nb::handle record : snapshot) {
        if (!truthy(equals(record.attr("number"), migration.attr("number"))))
            continue;
        if (in_module(ns, record, module_type, [&] { return nb::object(migration.attr("module")); }))
            return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object schema_type_of(const Namespace &ns, nb::handle module_type) {
    const char *pairs[][2] = {{"CORE", "CORE"}, {"CONTRIB", "CONTRIB"}, {"APP", "USER"}};
    for (auto &[module, schema] : pairs)
        if (truthy(equals(module_type, member(ns, "ModuleTypes", module))))
            return member(ns, "SchemaTypes", schema);
    raise(PyExc_ValueError, "Unknown module type: %U", format_text(module_type).ptr());
}

nb::object contrib_loaders(const Namespace &ns) {
    nb::list loaders;
    nb::object contribs = ns["settings"].attr("CONTRIBS");
    for (nb::handle entry : contribs) {
        nb::object root = ns["contrib_to_module_root_path"](entry);
        nb::object directory = root / ns["settings"].attr("MIGRATIONS_DIRECTORY_NAME");
        loaders.append(ns["MigrationFilesLoader"](nb::arg("migrations_dir") = directory,
                                                  nb::arg("module_type") = member(ns, "ModuleTypes", "CONTRIB"),
                                                  nb::arg("module_name") = entry));
    }
    return loaders;
}

void construct(const Twin &twin, const Namespace &ns, Args &a) {
    nb::object self = a[0], store = a[3];
    self.attr("core_loader") = ns["MigrationFilesLoader"](nb::arg("migrations_dir") = ns["CORE_MIGRATIONS_PATH"],
                                                          nb::arg("module_type") = member(ns, "ModuleTypes", "CORE"));
    self.attr("contrib_loaders") = self.attr("_get_contrib_loaders")();
    self.attr("app_loader") = a[1];
    self.attr("executor") = a[2];
    self.attr("_applied_migration_files") = nb::list();
    // Only a missing store is replaced: an empty one is still the caller's store. The twin's default store
    // leaves its table registration to whoever sets it up.
    self.attr("store") = store.is_none() ? ns[twin.default_store]() : store;
}

// ---- the classes --------------------------------------------------------------------------------

nb::object on_road(const Twin &twin, const char *method, Co body) {
    return kx::on_road(twin.road, twin.name, method, std::move(body));
}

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

void manager_class(const Namespace &ns, const Twin &twin) {
    bool is_async = twin.road.is_async;
    ClassBuilder(ns, twin.name)
        .doc(manager_doc)
        .annotate("migration_address", "Address")
        .attr("migration_address", ns["Address"].attr("from_string")("resource#Migration"))
        .def({.name = "__init__",
              .params = {self(), arg("app_migration_files_loader", "MigrationFilesLoader"),
                         arg("executor", twin.executor_base), arg("store", twin.store_base, nb::none())},
              .returns = "None",
              .body = [twin, ns](Args &a) { construct(twin, ns, a); return nb::none(); }})
        .def({.name = "execute", .params = run_params(), .returns = "list[MigrationResult]",
              .doc = "Migrate every module in one transaction; return the migrations reverted and applied.",
              .body = [twin](Args &a) {
                  return on_road(twin, "execute", execute(twin, a[0], a[1], a[2], a[3], a[4]));
              },
              .is_coroutine = is_async})
        .def_static({.name = "_get_contrib_loaders", .params = {}, .returns = "list[MigrationFilesLoader]",
                     .doc = "Return one migration-file loader per configured contrib, in configuration order.",
                     .body = [ns](Args &) { return contrib_loaders(ns); }})
        .def({.name = "_apply", .params = run_params(), .returns = "list[MigrationResult]",
              .doc = "Migrate the core, the contribs and the application as the module type selects.",
              .body = [twin, ns](Args &a) {
                  return on_road(twin, "_apply", apply(twin, ns, a[0], a[1], a[2], a[3], a[4]));
              },
              .is_coroutine = is_async},
             ns[twin.transaction])
        .def({.name = "_apply_migrations", .params = module_params(), .returns = "list[MigrationResult]",
              .doc = "Migrate one module to its target; return its reverted migrations, then its applied ones.",
              .body = [twin, ns](Args &a) {
                  return on_road(twin, "_apply_migrations",
                                 apply_migrations(twin, ns, a[0], a[1], a[2], a[3], a[4], a[5]));
              },
              .is_coroutine = is_async})
        .def({.name = "_register_schemas", .params = {self(), arg("executor", "BaseMigrationExecutor")},
              .returns = "None",
              .doc = "Let the executor register its schemas when it can.",
              .body = [twin](Args &a) { return on_road(twin, "_register_schemas", register_schemas(twin, a[1])); },
              .is_coroutine = is_async})
        .def({.name = "_init_state_from_applied_migrations",
              .params = {self(), arg("migrations", "list[MigrationFile]"), arg("module_type", "ModuleTypes")},
              .returns = "None",
              .doc = "Replay the schema state of the listed migrations that are applied already.",
              .body = [twin, ns](Args &a) {
                  check_exact(a[1], &PyList_Type, "migrations");
                  return on_road(twin, "_init_state_from_applied_migrations",
                                 replay_applied(twin, ns, a[0], a[1], a[2]));
              },
              .is_coroutine = is_async})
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
                     .body = [ns](Args &a) { return schema_type_of(ns, a[0]); }})
        .build();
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

    m.attr("logger") = ns["logging"].attr("getLogger")(ns.name());  // kept for the framework; nothing is logged
    manager_class(ns, sync_manager);
    manager_class(ns, async_manager);
}
