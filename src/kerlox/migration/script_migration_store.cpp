/* kerlox.migration.script_migration_store: applied migrations as versioned objects of the table Migration */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// What the two concrete stores differ in: their road and the data-layer services of that road.
struct Twin {
    const char *name;
    const char *base;
    Road road;
    const char *data_application;
    const char *transaction_manager;
    const char *table_schemas_manager;
    const char *version_manager;
};

constexpr Twin sync_store{"ScriptMigrationStore", "BaseMigrationStore", sync_road, "DataApplication",
                          "KerloxTransactionManager", "TableSchemasManager", "HistoricalSchemaVersionManager"};
constexpr Twin async_store{"AsyncScriptMigrationStore", "AsyncBaseMigrationStore", async_road,
                           "AsyncDataApplication", "KerloxAsyncTransactionManager", "AsyncTableSchemasManager",
                           "AsyncHistoricalSchemaVersionManager"};

const char *store_doc =
    "Manages the storage and retrieval of migration files.\n\n"
    "    Attributes:\n"
    "        migration_address (Address): The address associated with the migration.\n    ";

// ---- small helpers with the interpreter's semantics ------------------------------------

/// The failure of a data-layer result: `prefix` and the plain text form of its message.
[[noreturn]] void raise_failed(const Namespace &ns, const char *error_name, const char *prefix,
                               nb::handle result) {
    nb::object message = format_text(result.attr("message"));
    nb::object error = ns[error_name](nb::str(prefix) + message);
    raise_from(error, result.attr("exception"));
}

nb::object glue(const Namespace &ns, const char *name) { return ns["glue"].attr(name); }

Co nothing() { co_return nb::none(); }

// ---- the table ----------------------------------------------------------------------------

nb::object column(const Namespace &ns, nb::object name, const char *type, bool required, bool with_default) {
    nb::object property_schema = glue(ns, "PropertySchema");
    nb::object type_object = ns[type];
    if (!with_default)
        return property_schema(nb::arg("name") = name, nb::arg("type") = type_object,
                               nb::arg("required") = required);
    return property_schema(nb::arg("name") = name, nb::arg("type") = type_object, nb::arg("required") = required,
                           nb::arg("default") = nb::none());
}

nb::object migration_schema(const Namespace &ns, nb::handle self) {
    nb::object schema = glue(ns, "Schema");
    nb::object name = self.attr("MIGRATION_TABLE");
    nb::list properties;
    properties.append(column(ns, ns["PRIMARY_PARTITION_KEY"], "str", true, false));
    properties.append(column(ns, ns["SECONDARY_PARTITION_KEY"], "str", true, false));
    properties.append(column(ns, nb::str("number"), "int", true, false));
    properties.append(column(ns, nb::str("migration_name"), "str", true, false));
    properties.append(column(ns, nb::str("module_type"), "str", true, false));
    properties.append(column(ns, nb::str("module_name"), "str", false, true));
    properties.append(column(ns, nb::str("applied_at"), "float", false, true));
    nb::object primary_key = glue(ns, "PrimaryKeyConstraint");
    nb::object constraint_name = nb::str("pk_") + self.attr("MIGRATION_TABLE").attr("lower")();
    nb::list key_fields;
    key_fields.append(ns["PRIMARY_PARTITION_KEY"]);
    key_fields.append(ns["SECONDARY_PARTITION_KEY"]);
    nb::list constraints;
    constraints.append(primary_key(nb::arg("name") = constraint_name, nb::arg("fields") = key_fields));
    return schema(nb::arg("name") = name, nb::arg("version") = "", nb::arg("properties") = properties,
                  nb::arg("constraints") = constraints);
}

Co init_migration_table(Twin twin, Namespace ns, nb::object self) {
    nb::object schema = migration_schema(ns, self);
    nb::object table_schema_manager = ns[twin.table_schemas_manager]();
    nb::object register_table = table_schema_manager.attr("register_table");
    co_await twin.road(register_table(schema, nb::arg("using") = ns["LAKEHOUSE_DB_ALIAS"]));
    nb::object schema_version_manager = ns[twin.version_manager]();
    schema_version_manager.attr("register_last_version")(self.attr("MIGRATION_TABLE"), "");  // never awaited
    co_return nb::none();
}

// ---- records ------------------------------------------------------------------------------

nb::object build_migration_data(nb::handle migration) {
    nb::dict data;
    data["number"] = migration.attr("number");
    data["migration_name"] = migration.attr("path").attr("name");
    data["module_type"] = migration.attr("type").attr("value");
    data["module_name"] = migration.attr("module");
    data["applied_at"] = migration.attr("applied_at");
    return data;
}

nb::object reference_to(const Namespace &ns, nb::handle address) {
    nb::object reference_data = call_with_keywords(ns["ReferenceData"], address.attr("model_dump")());
    return ns["Reference"](nb::arg("ref") = reference_data);
}

nb::object copy_with(nb::handle address, const char *field, nb::handle value) {
    nb::dict update;
    update[field] = value;
    return address.attr("model_copy")(nb::arg("update") = update);
}

nb::object build_migration_metadata(const Twin &twin, const Namespace &ns, nb::handle cls, nb::handle migration,
                                    nb::handle object_id) {
    nb::object id = truthy(object_id) ? nb::borrow(object_id) : ns["get_identifier"]();
    nb::object address = copy_with(cls.attr("migration_address"), "object_id", id);
    nb::object transaction_manager = ns[twin.transaction_manager]();
    nb::object transaction = nb::none();
    if (truthy(transaction_manager.attr("transaction_object")))
        transaction = reference_to(ns, transaction_manager.attr("transaction_object").attr("address"));
    nb::object new_id = address.attr("object_id");
    nb::object object_version = address.attr("object_version");
    nb::object class_schema_reference =
        reference_to(ns, copy_with(cls.attr("migration_address"), "class_version", ns["Versions"].attr("LATEST")));
    nb::object class_schema_type = ns["map_module_type_to_schema_type"](migration.attr("type"));
    nb::object metadata = ns["Metadata"](nb::arg("object_id") = new_id, nb::arg("object_version") = object_version,
                                         nb::arg("class_schema_reference") = class_schema_reference,
                                         nb::arg("class_schema_type") = class_schema_type,
                                         nb::arg("transaction") = transaction);
    nb::object mapping = ns["json"].attr("loads")(metadata.attr("model_dump_json")());
    return nb::make_tuple(address, mapping);
}

// ---- the three operations and the write ----------------------------------------------------

Co save_historical_data(Twin twin, Namespace ns, nb::object self, nb::object address, nb::object data,
                        nb::object metadata) {
    data[ns["METADATA_KEY"]] = metadata;
    data[ns["PRIMARY_PARTITION_KEY"]] = address.attr("object_id");
    nb::object perform = self.attr("_operation_manager").attr("perform_data_command_lakehouse");
    nb::object root_transaction_id = ns[twin.transaction_manager]().attr("get_root_transaction_id")();
    nb::object transaction_id = ns[twin.transaction_manager]().attr("transaction_id");
    nb::object schema = glue(ns, "SchemaReference")(nb::arg("name") = address.attr("class_name"),
                                                     nb::arg("version") = glue(ns, "Version").attr("LATEST"));
    nb::list rows;
    rows.append(glue(ns, "Data")(nb::arg("data") = data));
    nb::list mutations;
    mutations.append(glue(ns, "InsertData")(nb::arg("schema") = schema, nb::arg("data") = rows));
    nb::object command = glue(ns, "DataCommand")(nb::arg("root_transaction_id") = root_transaction_id,
                                                 nb::arg("transaction_id") = transaction_id,
                                                 nb::arg("mutations") = mutations);
    nb::object result = co_await twin.road(perform(nb::arg("command") = command));
    if (!truthy(result.attr("success")))
        raise_failed(ns, "CommandError", "Failed to save historical data: ", result);
    co_return nb::none();
}

Co save_migration(Twin twin, nb::object self, nb::object migration) {
    nb::object data = self.attr("_build_migration_data")(migration);
    std::vector<nb::object> built = unpack(self.attr("_build_migration_metadata")(migration), 2);
    co_await twin.road(self.attr("_save_historical_data")(nb::arg("address") = built[0], nb::arg("data") = data,
                                                          nb::arg("metadata") = built[1]));
    co_return nb::none();
}

Co delete_migration(Twin twin, nb::object self, nb::object migration) {
    nb::object stored_address = migration.attr("stored_address");
    if (!truthy(stored_address))
        co_return nb::none();  // never stored: nothing to withdraw
    nb::object data = self.attr("_build_migration_data")(migration);
    nb::object object_id = stored_address.attr("object_id");
    nb::object built = self.attr("_build_migration_metadata")(migration, nb::arg("object_id") = object_id);
    nb::object metadata = built[1];
    metadata["prior_version"] = stored_address.attr("object_version");
    metadata["is_deleted"] = true;
    co_await twin.road(self.attr("_save_historical_data")(nb::arg("address") = stored_address,
                                                          nb::arg("data") = data, nb::arg("metadata") = metadata));
    co_return nb::none();
}

/// The latest version of each object whose "_metadata" does not mark it deleted.
nb::object live_records_statement(const Namespace &ns, nb::handle self, nb::handle is_deleted_path) {
    nb::object table = glue(ns, "SchemaReference")(nb::arg("name") = self.attr("MIGRATION_TABLE"),
                                                    nb::arg("version") = glue(ns, "Version").attr("LATEST"));
    nb::object not_deleted = glue(ns, "Condition")(
        nb::arg("field") = glue(ns, "FieldReference")(nb::arg("field") = is_deleted_path,
                                                      nb::arg("table_name") = self.attr("MIGRATION_TABLE")),
        nb::arg("lookup") = glue(ns, "FieldLookup").attr("EQ"), nb::arg("value") = glue(ns, "Value")(false));
    auto next_version = [&] {
        nb::object field = glue(ns, "Field")(nb::arg("name") = ns["NEXT_VERSION_FIELD"]);
        return glue(ns, "FieldReference")(nb::arg("field") = field, nb::arg("table_name") = ns["METADATA_TABLE_ALIAS"]);
    };
    nb::object is_null = glue(ns, "Condition")(nb::arg("field") = next_version(),
                                               nb::arg("lookup") = glue(ns, "FieldLookup").attr("ISNULL"),
                                               nb::arg("value") = glue(ns, "Value")(nb::arg("value") = true));
    nb::object is_empty = glue(ns, "Condition")(nb::arg("field") = next_version(),
                                                nb::arg("lookup") = glue(ns, "FieldLookup").attr("EQ"),
                                                nb::arg("value") = glue(ns, "Value")(nb::arg("value") = ""));
    nb::object latest = glue(ns, "Conditions")(is_null, is_empty,
                                               nb::arg("connector") = glue(ns, "FilterConnector").attr("OR"));
    nb::object where = glue(ns, "Conditions")(not_deleted, latest);
    return glue(ns, "QueryStatement")(nb::arg("table") = table, nb::arg("where") = where);
}

/// The directory from which the run manager's loader of the record's module reads its file.
nb::object migrations_directory(const Namespace &ns, nb::handle row) {
    nb::object module_name = item(row, "module_name");
    if (truthy(module_name)) {
        nb::object root = ns["contrib_to_module_root_path"](module_name);
        return root / ns["settings"].attr("MIGRATIONS_DIRECTORY_NAME");
    }
    if (truthy(equals(item(row, "module_type"), ns["ModuleTypes"].attr("CORE").attr("value"))))
        return ns["CORE_MIGRATIONS_PATH"];
    nb::object app_path = ns["settings"].attr("APP_PATH");
    return app_path / ns["settings"].attr("MIGRATIONS_DIRECTORY_NAME");
}

/// The stored file name, refused unless it is one path component: the run manager runs the file at the
/// rebuilt path, so a stored name must not lead out of the module's migration directory.
nb::object stored_file_name(nb::handle row) {
    nb::object name = item(row, "migration_name");
    bool plain = PyUnicode_CheckExact(name.ptr()) && name.attr("find")("/").equal(nb::int_(-1)) &&
                 !name.equal(nb::str("")) && !name.equal(nb::str(".")) && !name.equal(nb::str(".."));
    if (!plain)
        raise(PyExc_ValueError, "Stored migration name is not a file name: %R", name.ptr());
    return name;
}

nb::object migration_file(const Namespace &ns, nb::handle row) {
    nb::object directory = migrations_directory(ns, row);
    nb::object metadata = call_with_keywords(ns["Metadata"], item(row, "_metadata"));
    nb::object number = item(row, "number");
    nb::object path = directory / stored_file_name(row);
    nb::object type = ns["ModuleTypes"](item(row, "module_type"));
    nb::object module = item(row, "module_name");
    nb::object applied_at = item(row, "applied_at");
    nb::object stored_address = metadata.attr("address");
    return ns["MigrationFile"](nb::arg("number") = number, nb::arg("path") = path, nb::arg("type") = type,
                               nb::arg("module") = module, nb::arg("applied_at") = applied_at,
                               nb::arg("stored_address") = stored_address);
}

Co fetch_migrations(Twin twin, Namespace ns, nb::object self) {
    nb::object is_deleted = glue(ns, "Field")(nb::arg("name") = "is_deleted");
    nb::object is_deleted_path = glue(ns, "Field")(nb::arg("name") = "_metadata", nb::arg("child") = is_deleted);
    if (truthy(is_deleted_path.attr("child")))
        is_deleted_path.attr("child").attr("parent") = is_deleted_path;
    nb::object query = self.attr("_operation_manager").attr("query_lakehouse");
    nb::object statement = live_records_statement(ns, self, is_deleted_path);
    nb::object result = co_await twin.road(query(nb::arg("statement") = statement));
    if (!truthy(result.attr("success")))
        raise_failed(ns, "QueryError", "Failed to fetch migrations: ", result);
    nb::list migrations;
    nb::object rows = result.attr("data");
    for (nb::handle row : truthy(rows) ? rows : nb::list())
        migrations.append(migration_file(ns, row.attr("data")));
    co_return migrations;
}

// ---- classes ------------------------------------------------------------------------------

nb::object on_road(const Twin &twin, const char *method, Co body) {
    return kx::on_road(twin.road, twin.name, method, std::move(body));
}

FunctionSpec fetch_spec(Body body, bool is_coroutine) {
    return {.name = "fetch_migrations", .params = {self()}, .returns = "list[MigrationFile]",
            .doc = "Return the applied migrations that are recorded and not withdrawn.",
            .body = std::move(body), .is_coroutine = is_coroutine};
}

FunctionSpec save_spec(Body body, bool is_coroutine) {
    return {.name = "save_migration", .params = {self(), arg("migration", "MigrationFile")}, .returns = "None",
            .doc = "Record a migration as applied.", .body = std::move(body), .is_coroutine = is_coroutine};
}

FunctionSpec delete_spec(Body body, bool is_coroutine) {
    return {.name = "delete_migration", .params = {self(), arg("migration", "MigrationFile")}, .returns = "None",
            .doc = "Withdraw the record of an applied migration.", .body = std::move(body),
            .is_coroutine = is_coroutine};
}

void store_interface(const Namespace &ns, const char *name, bool is_async) {
    auto body = [name, is_async](const char *method) -> Body {
        if (!is_async)
            return [](Args &) { return nb::none(); };
        std::string qualname = std::string(name) + "." + method;
        return [method, qualname](Args &) { return make_coroutine(nothing(), method, qualname); };
    };
    auto undocumented = [](FunctionSpec definition) { definition.doc.clear(); return definition; };
    ClassBuilder(ns, name, {ns["ABC"]})
        .def(undocumented(fetch_spec(body("fetch_migrations"), is_async)), ns["abstractmethod"])
        .def(undocumented(save_spec(body("save_migration"), is_async)), ns["abstractmethod"])
        .def(undocumented(delete_spec(body("delete_migration"), is_async)), ns["abstractmethod"])
        .build();
}

void store_class(const Namespace &ns, const Twin &twin) {
    bool is_async = twin.road.is_async;
    ClassBuilder(ns, twin.name, {ns[twin.base]})
        .doc(store_doc)
        .annotate("MIGRATION_TABLE", "ClassVar[str]")
        .annotate("migration_address", "Address")
        .attr("MIGRATION_TABLE", nb::str("Migration"))
        .attr("migration_address", ns["Address"].attr("from_string")("resource#Migration"))
        .def({.name = "__init__",
              .params = {self()},
              .returns = "None",
              .body = [twin, ns](Args &a) {
                  nb::object application = ns[twin.data_application]();
                  a[0].attr("_operation_manager") = application.attr("operation_manager");
                  // The asynchronous table registration is a coroutine left to whoever sets the store up.
                  if (!twin.road.is_async)
                      a[0].attr("_init_migration_table")();
                  return nb::none();
              }})
        .def(fetch_spec(
            [twin, ns](Args &a) { return on_road(twin, "fetch_migrations", fetch_migrations(twin, ns, a[0])); },
            is_async))
        .def(save_spec([twin](Args &a) { return on_road(twin, "save_migration", save_migration(twin, a[0], a[1])); },
                       is_async))
        .def(delete_spec(
            [twin](Args &a) { return on_road(twin, "delete_migration", delete_migration(twin, a[0], a[1])); },
            is_async))
        .def({.name = "_save_historical_data",
              .params = {self(), arg("address", "Address"), arg("data", "dict[str, Any]"),
                         arg("metadata", "dict[str, Any]")},
              .returns = "None",
              .doc = "Insert one row, with its metadata and object id, as a new object version.",
              .body = [twin, ns](Args &a) {
                  check_exact(a[2], &PyDict_Type, "data");
                  check_exact(a[3], &PyDict_Type, "metadata");
                  return on_road(twin, "_save_historical_data",
                                 save_historical_data(twin, ns, a[0], a[1], a[2], a[3]));
              },
              .is_coroutine = is_async})
        .def_static({.name = "_build_migration_data",
                     .params = {arg("migration", "MigrationFile")},
                     .returns = "dict[str, Any]",
                     .doc = "Return the row values of a migration record.",
                     .body = [](Args &a) { return build_migration_data(a[0]); }})
        .def_class({.name = "_build_migration_metadata",
                    .params = {cls(), arg("migration", "MigrationFile"), arg("object_id", "str | None", nb::none())},
                    .returns = "tuple[Address, dict[str, Any]]",
                    .doc = "Return the object address and the metadata mapping of a migration record.",
                    .body = [twin, ns](Args &a) { return build_migration_metadata(twin, ns, a[0], a[1], a[2]); }})
        .def({.name = "_init_migration_table",
              .params = {self()},
              .returns = "None",
              .doc = "Register the table Migration and its last version with the data layer.",
              .body = [twin, ns](Args &a) {
                  return on_road(twin, "_init_migration_table", init_migration_table(twin, ns, a[0]));
              },
              .is_coroutine = is_async})
        .build();
}

} // namespace

KX_MODULE(script_migration_store, m) {
    Namespace ns(m);
    ns.import("json");
    ns.import_from("abc", {"ABC", "abstractmethod"});
    ns.import_from("typing", {"Any", "ClassVar"});
    m.attr("glue") = nb::module_::import_("kerlox_glue");
    ns.import_from("kerlox_data.aliases.using", {"LAKEHOUSE_DB_ALIAS"});
    ns.import_from("kerlox_data.application", {"AsyncDataApplication", "DataApplication"});
    ns.import_from("kerlox_data.connections.constants",
                   {"METADATA_KEY", "PRIMARY_PARTITION_KEY", "SECONDARY_PARTITION_KEY"});
    ns.import_from("kerlox_data.connections.historical.data_query_transform",
                   {"METADATA_TABLE_ALIAS", "NEXT_VERSION_FIELD"});
    ns.import_from("kerlox_data.connections.historical.schema_version_manager",
                   {"AsyncHistoricalSchemaVersionManager", "HistoricalSchemaVersionManager"});
    ns.import_from("kerlox_data.errors", {"CommandError", "QueryError"});
    ns.import_from("kerlox_data.services.table_schema_manager", {"AsyncTableSchemasManager", "TableSchemasManager"});
    ns.import_from("kerlox_data.transactions.manager", {"KerloxAsyncTransactionManager", "KerloxTransactionManager"});
    ns.import_from("kerlox_utils.models.data_models.address", {"Address"});
    ns.import_from("kerlox_utils.models.data_models.metadata", {"Metadata"});
    ns.import_from("kerlox_utils.models.data_models.reference", {"Reference", "ReferenceData"});
    ns.import_from("kerlox_utils.models.enums", {"Versions"});
    ns.import_from("kerlox_utils.utils.identifier", {"get_identifier"});
    ns.import_from("kerlox.configs.main", {"settings"});
    ns.import_from("kerlox.configs.constants", {"CORE_MIGRATIONS_PATH"});
    ns.import_from("kerlox.migration.migration_records", {"MigrationFile", "ModuleTypes"});
    ns.import_from("kerlox.migration.utils", {"contrib_to_module_root_path", "map_module_type_to_schema_type"});

    store_interface(ns, "BaseMigrationStore", false);
    store_interface(ns, "AsyncBaseMigrationStore", true);
    store_class(ns, sync_store);
    store_class(ns, async_store);
}
