/* kerlox.migration.script_migration_store: applied migrations as versioned objects of the table Migration */
#include "migration_steps.h"

using namespace kx;
using namespace kx::migration;

namespace {

/// What the two concrete stores differ in: their road and the data-layer services of that road. A twin is a
/// template argument of its methods, so it has static storage, and its globals keep their lookup caches in it. It is
/// made before any Python object, so it holds a text, the road and Globals, never an object.
struct Twin {
    NamedFields<Twin> named{};
    const char *name;  // the class's name, a text for the class statement and the errors
    Global base;       // the base class: a global of the module, read when the class is made
    Road road;
    // The road's services: globals of the module, read at each use so that a patch of the module wins. A Global
    // keeps the lookup's cache for its own name, which differs by road.
    Global data_application;
    Global transaction_manager;
    Global table_schemas_manager;
    Global version_manager;
};

// The synchronous store. Its base names the interface that store_interface<sync_interface> puts
// into the module, so that interface must exist before store_class<sync_store> runs. Its services
// are the plain managers, whose answers the sync road passes on as they are.
Twin sync_store{.name = "ScriptMigrationStore",
                .base = {"BaseMigrationStore"},
                .road = sync_road,
                .data_application = {"DataApplication"},
                .transaction_manager = {"KerloxTransactionManager"},
                .table_schemas_manager = {"TableSchemasManager"},
                .version_manager = {"HistoricalSchemaVersionManager"}};
// The asynchronous store: the same fields, each service named with its asynchronous counterpart.
// Its road awaits whatever the services return, so every operation of this class is a coroutine.
Twin async_store{.name = "AsyncScriptMigrationStore",
                 .base = {"AsyncBaseMigrationStore"},
                 .road = async_road,
                 .data_application = {"AsyncDataApplication"},
                 .transaction_manager = {"KerloxAsyncTransactionManager"},
                 .table_schemas_manager = {"AsyncTableSchemasManager"},
                 .version_manager = {"AsyncHistoricalSchemaVersionManager"}};

// The shared docstring, attached by store_class to both concrete stores but not to the interfaces.
const char *store_doc =
    "Manages the storage and retrieval of migration files.\n\n"
    "    Attributes:\n"
    "        migration_address (Address): The address associated with the migration.\n    ";

// ---- small helpers with the interpreter's semantics ------------------------------------

/// The error of a failed data-layer result: `error_type(prefix + <the plain text form of its message>)`.
nb::object prefixed_error(nb::handle error_type, const char *prefix, nb::handle result) {
    // The message is read through a cached attribute and turned into text first, so the
    // concatenation with the prefix is text plus text. For example, the prefix "Failed to fetch
    // migrations: " and a message "timeout" give "Failed to fetch migrations: timeout".
    nb::object message = format_text(cached_attribute(result, "message"_n));
    return call{error_type, nb::str(prefix) + message};
}

// The body of every abstract method on the asynchronous road: a coroutine that finishes at once
// with None, so awaiting an unimplemented method yields None instead of raising.
Co nothing() { co_return nb::none(); }

// ---- the table ----------------------------------------------------------------------------

nb::object column(const Namespace &ns, nb::handle name, nb::handle type, bool required) {
    // One column of the migration table as a glue.PropertySchema. migration_schema uses it for the
    // five required columns.
    return call{glue(ns, "PropertySchema"_n), kw<"name">(name), kw<"type">(type), kw<"required">(required)};
}

// An optional column: required is false and the default is passed explicitly as None, so a row
// without this value reads back None.
nb::object optional_column(const Namespace &ns, nb::handle name, nb::handle type) {
    return call{glue(ns, "PropertySchema"_n), kw<"name">(name), kw<"type">(type), kw<"required">(false),
                kw<"default">(Py_None)};
}

// The schema of the table named by self.MIGRATION_TABLE ("Migration" unless a subclass changes
// it). It has seven properties: the two partition keys, number, migration_name and module_type,
// all required, plus module_name and applied_at, which are optional. Its primary key is the pair
// of partition keys.
nb::object migration_schema(const Namespace &ns, nb::handle self) {
    nb::object name = cached_attribute(self, "MIGRATION_TABLE"_n);
    nb::list properties;
    append(properties, column(ns, ns["PRIMARY_PARTITION_KEY"_n], ns["str"_n], true));
    append(properties, column(ns, ns["SECONDARY_PARTITION_KEY"_n], ns["str"_n], true));
    append(properties, column(ns, "number"_n, ns["int"_n], true));
    append(properties, column(ns, "migration_name"_n, ns["str"_n], true));
    append(properties, column(ns, "module_type"_n, ns["str"_n], true));
    append(properties, optional_column(ns, "module_name"_n, ns["str"_n]));
    append(properties, optional_column(ns, "applied_at"_n, ns["float"_n]));
    // MIGRATION_TABLE is read a second time here, so an override changes both the table name and
    // the key name. For example, "Migration" gives "pk_migration".
    nb::object constraint_name =
        nb::str("pk_") + call{cached_method(cached_attribute(self, "MIGRATION_TABLE"_n), "lower"_n)};
    // The key fields are listed primary first, then secondary.
    nb::list key_fields;
    append(key_fields, ns["PRIMARY_PARTITION_KEY"_n]);
    append(key_fields, ns["SECONDARY_PARTITION_KEY"_n]);
    nb::list constraints;
    append(constraints,
           call{glue(ns, "PrimaryKeyConstraint"_n), kw<"name">(constraint_name), kw<"fields">(key_fields)});
    // The schema's version is the empty text. init_migration_table registers the same empty text
    // as the last version.
    return call{glue(ns, "Schema"_n), kw<"name">(name), kw<"version">(""_n), kw<"properties">(properties),
                kw<"constraints">(constraints)};
}

// Makes a fresh table schemas manager from the module global at each call. It registers the schema
// under the lakehouse alias and only then registers the last version with a fresh version manager.
// On the sync road the registration result is used as is; on the async road it is awaited first.
Co init_migration_table(const Twin &twin, const Namespace &ns, nb::handle self) {
    Held schema = migration_schema(ns, self);
    Held table_schema_manager = call{ns[twin.table_schemas_manager]};
    Held registering = call{cached_method(table_schema_manager, "register_table"_n), schema,
                            kw<"using">(ns["LAKEHOUSE_DB_ALIAS"_n])};
    // The table must be registered before its version, so this wait comes before the version
    // manager is made.
    co_await twin.road(registering);
    Held schema_version_manager = call{ns[twin.version_manager]};
    // Never awaited.
    call{cached_method(schema_version_manager, "register_last_version"_n),
         cached_attribute(self, "MIGRATION_TABLE"_n), ""_n};
    co_return nb::none();
}

// ---- records ------------------------------------------------------------------------------

nb::object build_migration_data(nb::handle migration) {
    // The row values of a MigrationFile. Only the file name of its path is kept: a path ending in
    // 0003_add.py stores "0003_add.py". The type is stored as its enum's value text.
    // fetch_migrations rebuilds the directory from module_name and module_type. The partition keys
    // and metadata are added later by save_historical_data.
    nb::dict data;
    set_item(data, "number"_n, cached_attribute(migration, "number"_n));
    set_item(data, "migration_name"_n, cached_attribute(cached_attribute(migration, "path"_n), "name"_n));
    set_item(data, "module_type"_n, cached_attribute(cached_attribute(migration, "type"_n), "value"_n));
    set_item(data, "module_name"_n, cached_attribute(migration, "module"_n));
    set_item(data, "applied_at"_n, cached_attribute(migration, "applied_at"_n));
    return data;
}

// The address is dumped to a mapping, and that mapping is expanded as keywords into ReferenceData,
// which is then wrapped in a Reference.
nb::object reference_to(const Namespace &ns, nb::handle address) {
    nb::object reference_data =
        call_with_keywords(ns["ReferenceData"_n], call{cached_method(address, "model_dump"_n)});
    return call{ns["Reference"_n], kw<"ref">(reference_data)};
}

/// `address.model_copy(update={field: value})`.
template <Literal L> nb::object copy_with(nb::handle address, Name<L> field, nb::handle value) {
    // model_copy returns a new model with only the given field replaced, so the class's
    // migration_address itself stays unchanged.
    nb::dict update;
    set_item(update, field, value);
    return call{cached_method(address, "model_copy"_n), kw<"update">(update)};
}

// The metadata of a record, built from the class's migration_address. A new record (object_id
// None) gets a fresh identifier. delete_migration passes the stored id instead, so the metadata
// continues the same object.
nb::object build_migration_metadata(const Twin &twin, const Namespace &ns, nb::handle cls, nb::handle migration,
                                    nb::handle object_id) {
    // The test is truthiness, so an empty text id also gets a fresh identifier.
    nb::object id = truthy(object_id) ? nb::borrow(object_id) : call{ns["get_identifier"_n]};
    nb::object address = copy_with(cached_attribute(cls, "migration_address"_n), "object_id"_n, id);
    nb::object transaction_manager = call{ns[twin.transaction_manager]};
    nb::object transaction = nb::none();
    // The transaction is referenced only while the manager holds a current transaction_object.
    // Otherwise it stays None.
    if (truthy(cached_attribute(transaction_manager, "transaction_object"_n)))
        transaction = reference_to(
            ns, cached_attribute(cached_attribute(transaction_manager, "transaction_object"_n), "address"_n));
    // Both values are read back from the copied address: the id that was just set, and whatever
    // object_version migration_address carries, unchanged here.
    nb::object new_id = cached_attribute(address, "object_id"_n);
    nb::object object_version = cached_attribute(address, "object_version"_n);
    // The class schema reference points at the same address with class_version set to
    // Versions.LATEST.
    nb::object class_schema_reference =
        reference_to(ns, copy_with(cached_attribute(cls, "migration_address"_n), "class_version"_n,
                                   cached_attribute(ns["Versions"_n], "LATEST"_n)));
    nb::object class_schema_type =
        call{ns["map_module_type_to_schema_type"_n], cached_attribute(migration, "type"_n)};
    nb::object metadata = call{ns["Metadata"_n], kw<"object_id">(new_id), kw<"object_version">(object_version),
                               kw<"class_schema_reference">(class_schema_reference),
                               kw<"class_schema_type">(class_schema_type), kw<"transaction">(transaction)};
    // Dumping to JSON and loading it back gives a plain dict of JSON values. delete_migration then
    // sets keys on that dict, and _save_historical_data accepts only an exact dict.
    nb::object mapping =
        call{cached_method(ns["json"_n], "loads"_n), call{cached_method(metadata, "model_dump_json"_n)}};
    // The result is a pair, (address, metadata mapping). save_migration unpacks exactly two items
    // from it.
    return nb::make_tuple(address, mapping);
}

// ---- the three operations and the write ----------------------------------------------------

Co save_historical_data(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle address, nb::handle data,
                        nb::handle metadata) {
    // The caller's data dict is changed in place. The metadata goes under METADATA_KEY, and the
    // object id becomes the primary partition key, so each object's versions share that key.
    set_item(data, ns["METADATA_KEY"_n], metadata);
    set_item(data, ns["PRIMARY_PARTITION_KEY"_n], cached_attribute(address, "object_id"_n));
    // _operation_manager is set by __init__, so the store must have been constructed normally
    // before any write or fetch.
    Held perform =
        cached_attribute(cached_attribute(self, "_operation_manager"_n), "perform_data_command_lakehouse"_n);
    // The transaction manager is made twice from its global: the root id comes from a method call
    // and the current id from an attribute.
    Held root_transaction_id = call{cached_method(call{ns[twin.transaction_manager]}, "get_root_transaction_id"_n)};
    Held transaction_id = cached_attribute(call{ns[twin.transaction_manager]}, "transaction_id"_n);
    // The insert targets the class named by the address, at its latest version, not
    // MIGRATION_TABLE directly.
    Held schema = call{glue(ns, "SchemaReference"_n), kw<"name">(cached_attribute(address, "class_name"_n)),
                       kw<"version">(cached_attribute(glue(ns, "Version"_n), "LATEST"_n))};
    // Exactly one row, inside one InsertData mutation, inside one DataCommand.
    Held rows = nb::list();
    append(rows, call{glue(ns, "Data"_n), kw<"data">(data)});
    Held mutations = nb::list();
    append(mutations, call{glue(ns, "InsertData"_n), kw<"schema">(schema), kw<"data">(rows)});
    Held command = call{glue(ns, "DataCommand"_n), kw<"root_transaction_id">(root_transaction_id),
                        kw<"transaction_id">(transaction_id), kw<"mutations">(mutations)};
    Held sending = call{perform, kw<"command">(command)};
    // On either road the command's result is checked. A failed result raises CommandError with the
    // "Failed to save historical data: " prefix.
    Held result = co_await twin.road(sending);
    check_success(result, [&](nb::handle failed) {
        return prefixed_error(ns["CommandError"_n], "Failed to save historical data: ", failed);
    });
    co_return nb::none();
}

// Each step goes through self, so a subclass's overrides of the builders or of
// _save_historical_data take effect. The data is built first, then the metadata with a fresh id,
// and the write uses the address returned with that metadata.
Co save_migration(const Twin &twin, nb::handle self, nb::handle migration) {
    Held data = call{cached_method(self, "_build_migration_data"_n), migration};
    // The metadata builder must return exactly two items: the address and the mapping.
    auto built = unpack<2>(call{cached_method(self, "_build_migration_metadata"_n), migration});
    Held saving = call{cached_method(self, "_save_historical_data"_n), kw<"address">(built[0]), kw<"data">(data),
                       kw<"metadata">(built[1])};
    co_await twin.road(saving);
    co_return nb::none();
}

// Withdrawal writes a new version of the stored object whose metadata is marked deleted, and
// fetch_migrations filters such versions out. Only a MigrationFile carrying stored_address, as
// fetch_migrations builds it, can be withdrawn. Any other returns None without writing.
Co delete_migration(const Twin &twin, nb::handle self, nb::handle migration) {
    Held stored_address = cached_attribute(migration, "stored_address"_n);
    if (!truthy(stored_address))
        co_return nb::none();  // never stored: nothing to withdraw
    Held data = call{cached_method(self, "_build_migration_data"_n), migration};
    Held object_id = cached_attribute(stored_address, "object_id"_n);
    // The stored object id is passed on, so no new identifier is drawn and the write continues the
    // same object.
    Held built = call{cached_method(self, "_build_migration_metadata"_n), migration, kw<"object_id">(object_id)};
    // Only the metadata (item 1) is used. The write goes to stored_address, not to the rebuilt
    // address.
    Held metadata = item(built, nb::int_(1));
    // prior_version links the new version to the stored one it supersedes.
    set_item(metadata, "prior_version"_n, cached_attribute(stored_address, "object_version"_n));
    set_item(metadata, "is_deleted"_n, Py_True);
    Held saving = call{cached_method(self, "_save_historical_data"_n), kw<"address">(stored_address),
                       kw<"data">(data), kw<"metadata">(metadata)};
    co_await twin.road(saving);
    co_return nb::none();
}

/// `glue.FieldReference(field=glue.Field(name=NEXT_VERSION_FIELD), table_name=METADATA_TABLE_ALIAS)`.
nb::object next_version_field(const Namespace &ns) {
    // A new object is made at each call because the statement uses this field in two separate
    // conditions.
    return call{glue(ns, "FieldReference"_n),
                kw<"field">(call{glue(ns, "Field"_n), kw<"name">(ns["NEXT_VERSION_FIELD"_n])}),
                kw<"table_name">(ns["METADATA_TABLE_ALIAS"_n])};
}

/// The latest version of each object whose "_metadata" does not mark it deleted; the records are built in
/// the order the statement reads: table, not-deleted condition, the two latest-version conditions and their
/// group, the outer group, the statement.
nb::object live_records_statement(const Namespace &ns, nb::handle self, nb::handle is_deleted_path) {
    // The outer Conditions combines the not-deleted test with the inner group and names no
    // connector, so its default applies. The inner group joins "next version is null" and "next
    // version is empty text" with OR. Both accept a version that has no successor.
    return call{
        glue(ns, "QueryStatement"_n),
        kw<"table">(call{glue(ns, "SchemaReference"_n), kw<"name">(cached_attribute(self, "MIGRATION_TABLE"_n)),
                         kw<"version">(cached_attribute(glue(ns, "Version"_n), "LATEST"_n))}),
        kw<"where">(call{
            glue(ns, "Conditions"_n),
            call{glue(ns, "Condition"_n),
                 kw<"field">(call{glue(ns, "FieldReference"_n), kw<"field">(is_deleted_path),
                                  kw<"table_name">(cached_attribute(self, "MIGRATION_TABLE"_n))}),
                 kw<"lookup">(cached_attribute(glue(ns, "FieldLookup"_n), "EQ"_n)),
                 kw<"value">(call{glue(ns, "Value"_n), false})},
            call{glue(ns, "Conditions"_n),
                 call{glue(ns, "Condition"_n), kw<"field">(next_version_field(ns)),
                      kw<"lookup">(cached_attribute(glue(ns, "FieldLookup"_n), "ISNULL"_n)),
                      kw<"value">(call{glue(ns, "Value"_n), kw<"value">(true)})},
                 call{glue(ns, "Condition"_n), kw<"field">(next_version_field(ns)),
                      kw<"lookup">(cached_attribute(glue(ns, "FieldLookup"_n), "EQ"_n)),
                      kw<"value">(call{glue(ns, "Value"_n), kw<"value">(""_n)})},
                 kw<"connector">(cached_attribute(glue(ns, "FilterConnector"_n), "OR"_n))}})};
}

/// The directory from which the run manager's loader of the record's module reads its file.
nb::object migrations_directory(const Namespace &ns, nb::handle row) {
    // There are three cases, checked in order. A module_name gives that module's root joined with
    // MIGRATIONS_DIRECTORY_NAME. Otherwise a core module_type gives CORE_MIGRATIONS_PATH. Anything
    // else gives APP_PATH joined with MIGRATIONS_DIRECTORY_NAME. A module_name therefore wins even
    // for a core record.
    nb::object module_name = item(row, "module_name"_n);
    if (truthy(module_name)) {
        nb::object root = call{ns["contrib_to_module_root_path"_n], module_name};
        return root / cached_attribute(ns["settings"_n], "MIGRATIONS_DIRECTORY_NAME"_n);
    }
    // The stored module_type is the enum's value text, as build_migration_data wrote it, so it is
    // compared with CORE's value rather than with the enum member.
    if (compare(item(row, "module_type"_n),
                cached_attribute(cached_attribute(ns["ModuleTypes"_n], "CORE"_n), "value"_n), Py_EQ))
        return ns["CORE_MIGRATIONS_PATH"_n];
    nb::object app_path = cached_attribute(ns["settings"_n], "APP_PATH"_n);
    return app_path / cached_attribute(ns["settings"_n], "MIGRATIONS_DIRECTORY_NAME"_n);
}

/// The stored file name, refused unless it is one path component: the run manager runs the file at the
/// rebuilt path, so a stored name must not lead out of the module's migration directory.
nb::object stored_file_name(nb::handle row) {
    nb::object name = item(row, "migration_name"_n);
    PyObject *text = name.ptr();
    // The exact-str test comes first and short-circuits, so the text calls that follow only ever
    // see a str; a str subclass or None is refused. For example, "0001_init.py" passes, while
    // "../x.py" (has a slash), "" (empty), "." and ".." are refused.
    bool plain = PyUnicode_CheckExact(text) &&
                 PyUnicode_FindChar(text, '/', 0, PyUnicode_GET_LENGTH(text), 1) == -1 &&
                 PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_CompareWithASCIIString(text, ".") != 0 &&
                 PyUnicode_CompareWithASCIIString(text, "..") != 0;
    if (!plain)
        raise(PyExc_ValueError, "Stored migration name is not a file name: %R", text);
    return name;
}

// Rebuilds a MigrationFile from one row. The row's "_metadata" mapping is expanded into Metadata,
// and its address becomes stored_address, which delete_migration needs later. ModuleTypes turns
// the stored text back into the enum and raises for a text it does not know.
nb::object migration_file(const Namespace &ns, nb::handle row) {
    nb::object directory = migrations_directory(ns, row);
    nb::object metadata = call_with_keywords(ns["Metadata"_n], item(row, "_metadata"_n));
    // The file name is checked while the path is built, so a refused name raises before any
    // MigrationFile exists.
    return call{ns["MigrationFile"_n], kw<"number">(item(row, "number"_n)),
                kw<"path">(directory / stored_file_name(row)),
                kw<"type">(call{ns["ModuleTypes"_n], item(row, "module_type"_n)}),
                kw<"module">(item(row, "module_name"_n)), kw<"applied_at">(item(row, "applied_at"_n)),
                kw<"stored_address">(cached_attribute(metadata, "address"_n))};
}

Co fetch_migrations(const Twin &twin, const Namespace &ns, nb::handle self) {
    // The nested path _metadata.is_deleted: the child is built without its parent, so the parent
    // link is set afterwards.
    Held is_deleted_path = call{glue(ns, "Field"_n), kw<"name">("_metadata"_n),
                                kw<"child">(call{glue(ns, "Field"_n), kw<"name">("is_deleted"_n)})};
    if (truthy(cached_attribute(is_deleted_path, "child"_n)))
        set_attribute(cached_attribute(is_deleted_path, "child"_n), "parent"_n, is_deleted_path);
    // The query runs through the same operation manager that __init__ stored.
    Held query = cached_attribute(cached_attribute(self, "_operation_manager"_n), "query_lakehouse"_n);
    Held statement = live_records_statement(ns, self, is_deleted_path);
    Held querying = call{query, kw<"statement">(statement)};
    Held result = co_await twin.road(querying);
    // A failed query raises QueryError with the "Failed to fetch migrations: " prefix.
    check_success(result, [&](nb::handle failed) {
        return prefixed_error(ns["QueryError"_n], "Failed to fetch migrations: ", failed);
    });
    // A missing or empty data result gives an empty list. Each row's data attribute holds the
    // mapping that migration_file reads. The rows keep the order the query returned, with no
    // sorting.
    Held migrations = nb::list();
    Held rows = cached_attribute(result, "data"_n);
    if (truthy(rows))
        for (nb::handle row : each(rows))
            append(migrations, migration_file(ns, cached_attribute(row, "data"_n)));
    co_return migrations;
}

// ---- classes ------------------------------------------------------------------------------

/// The three methods of every store, declared once for the interfaces and the concrete stores.
FunctionSpec fetch_spec() {
    // Each of the three specs is used both by the abstract interfaces, which clear its doc, and by
    // the concrete stores, which keep it.
    return {.name = "fetch_migrations", .params = {self()}, .returns = "list[MigrationFile]",
            .doc = "Return the applied migrations that are recorded and not withdrawn."};
}

FunctionSpec save_spec() {
    return {.name = "save_migration", .params = {self(), arg("migration", "MigrationFile")}, .returns = "None",
            .doc = "Record a migration as applied."};
}

FunctionSpec delete_spec() {
    return {.name = "delete_migration", .params = {self(), arg("migration", "MigrationFile")}, .returns = "None",
            .doc = "Withdraw the record of an applied migration."};
}

/// The interfaces of the two roads: a twin too, of static storage as a template argument of its methods, so the
/// class's name is a text.
struct Interface {
    NamedFields<Interface> named{};
    const char *name;  // the class's name, for the class statement and the errors
    Road road;         // whether its methods make coroutines
};

// The two interfaces differ only in name and road. On the async road their abstract methods return
// coroutines.
Interface sync_interface{.name = "BaseMigrationStore", .road = sync_road};
Interface async_interface{.name = "AsyncBaseMigrationStore", .road = async_road};

template <const Interface &interface> void store_interface(const Namespace &ns) {
    // Undocumented; on the asynchronous road a coroutine that returns None.
    auto abstract = [](FunctionSpec method) {
        method.doc.clear();
        return twin_method<interface>(std::move(method), [](Args &a) {
            // On the async road the coroutine is given the arguments, so it keeps them for as long
            // as it lives.
            return interface.road.is_async ? make_coroutine(nothing(), a) : nb::none();
        });
    };
    // Based on ABC, with each method decorated by abstractmethod, so an interface cannot be
    // instantiated. The built class becomes the module global that a twin's base names.
    ClassBuilder(ns, interface.name, {ns["ABC"_n]})
        .def(abstract(fetch_spec()), ns["abstractmethod"_n])
        .def(abstract(save_spec()), ns["abstractmethod"_n])
        .def(abstract(delete_spec()), ns["abstractmethod"_n])
        .build();
}

/// One concrete store.
template <const Twin &twin> void store_class(const Namespace &ns) {
    // Both class attributes are made once, at module init. migration_address is parsed by
    // Address.from_string, and every record address is copied from it.
    ClassBuilder(ns, twin.name, {ns[twin.base]})
        .doc(store_doc)
        .annotate("MIGRATION_TABLE", "ClassVar[str]")
        .annotate("migration_address", "Address")
        .attr("MIGRATION_TABLE", nb::str("Migration"))
        .attr("migration_address", call{cached_method(ns["Address"_n], "from_string"_n), "resource#Migration"_n})
        .def({.name = "__init__",
              .params = {self()},
              .returns = "None",
              .body = [ns](Args &a) {
                  // Each instance makes its own data application and keeps only its
                  // operation_manager.
                  nb::object application = call{ns[twin.data_application]};
                  set_attribute(a[0], "_operation_manager"_n, cached_attribute(application, "operation_manager"_n));
                  // The asynchronous table registration is a coroutine left to whoever sets the store up.
                  if (!twin.road.is_async)
                      call{cached_method(a[0], "_init_migration_table"_n)};
                  return nb::none();
              }})
        .def(road_method<twin>(fetch_spec(),
                               [ns](const Twin &road, Args &a) { return fetch_migrations(road, ns, a[0]); }))
        .def(road_method<twin>(save_spec(),
                               [](const Twin &road, Args &a) { return save_migration(road, a[0], a[1]); }))
        .def(road_method<twin>(delete_spec(),
                               [](const Twin &road, Args &a) { return delete_migration(road, a[0], a[1]); }))
        .def(road_method<twin>({.name = "_save_historical_data",
                                .params = {self(), arg("address", "Address"), arg("data", "dict[str, Any]"),
                                           arg("metadata", "dict[str, Any]")},
                                .returns = "None",
                                .doc = "Insert one row, with its metadata and object id, as a new object version."},
                               [ns](const Twin &road, Args &a) {
                                   // Both mappings must be exact dicts, because
                                   // save_historical_data sets items into them.
                                   check_exact(a[2], &PyDict_Type, "data");
                                   check_exact(a[3], &PyDict_Type, "metadata");
                                   return save_historical_data(road, ns, a[0], a[1], a[2], a[3]);
                               }))
        .def_static({.name = "_build_migration_data",
                     .params = {arg("migration", "MigrationFile")},
                     .returns = "dict[str, Any]",
                     .doc = "Return the row values of a migration record.",
                     .body = [](Args &a) { return build_migration_data(a[0]); }})
        .def_class({.name = "_build_migration_metadata",
                    .params = {cls(), arg("migration", "MigrationFile"), arg("object_id", "str | None", nb::none())},
                    .returns = "tuple[Address, dict[str, Any]]",
                    .doc = "Return the object address and the metadata mapping of a migration record.",
                    .body = [ns](Args &a) { return build_migration_metadata(twin, ns, a[0], a[1], a[2]); }})
        .def(road_method<twin>({.name = "_init_migration_table",
                                .params = {self()},
                                .returns = "None",
                                .doc = "Register the table Migration and its last version with the data layer."},
                               [ns](const Twin &road, Args &a) { return init_migration_table(road, ns, a[0]); }))
        .build();
}

} // namespace

// Fills the module's namespace before building anything: the imports come first, then the two
// interfaces, then the two stores, whose bases are read as globals when each class is made.
KX_MODULE(script_migration_store, m) {
    Namespace ns(m);
    ns.import("json");
    ns.import_from("abc", {"ABC", "abstractmethod"});
    ns.import_from("typing", {"Any", "ClassVar"});
    // glue(ns, ...) reads names from the module imported here under the alias glue.
    ns.import_as("kerlox_glue", "glue");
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

    // The interfaces are built first, because store_class looks up each twin's base among the
    // module's globals.
    store_interface<sync_interface>(ns);
    store_interface<async_interface>(ns);
    store_class<sync_store>(ns);
    store_class<async_store>(ns);
}
