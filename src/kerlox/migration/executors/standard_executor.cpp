/* kerlox.migration.executors.standard_executor: the standard executor and its asynchronous twin */
#include "executor_steps.h"

using namespace kx;
using namespace kx::executor;

namespace kx::executor {

// The names in braces are looked up in the module namespace when used. execute and load_reference
// are method names that register_schemas calls on query and loader objects.
Twin sync_executor{.name = "DefaultMigrationExecutor",
                   .base = {"BaseMigrationExecutor"},
                   .road = sync_road,
                   .table_schemas_manager = {"TableSchemasManager"},
                   .version_manager = {"HistoricalSchemaVersionManager"},
                   .transaction_manager = {"KerloxTransactionManager"},
                   .data_application = "DataApplication",
                   .execute = "execute"_n,
                   .load_reference = "load_reference"_n};
// This twin mirrors the synchronous one field by field, with the asynchronous counterparts and the
// "a"-prefixed method names.
Twin async_executor{.name = "DefaultAsyncMigrationExecutor",
                    .base = {"AsyncBaseMigrationExecutor"},
                    .road = async_road,
                    .table_schemas_manager = {"AsyncTableSchemasManager"},
                    .version_manager = {"AsyncHistoricalSchemaVersionManager"},
                    .transaction_manager = {"KerloxAsyncTransactionManager"},
                    .data_application = "AsyncDataApplication",
                    .execute = "aexecute"_n,
                    .load_reference = "aload_reference"_n};

} // namespace kx::executor

namespace {

// This is the annotation text for every `schemas` parameter.
const char *registry = "BaseMigrationSchemas";

// The docstring differs by twin only in its first sentence and in the deletion clause, which for
// the asynchronous twin explains when an unawaited deletion runs.
std::string class_doc(const Twin &twin) {
    std::string doc =
        twin.road.is_async ? "Asynchronous standard migration executor." : "Standard migration executor.";
    std::string deletion = twin.road.is_async ? " (a deletion\n    that nobody awaits runs before the next flush or "
                                                "schema registration)."
                                              : ".";
    // The text is indented so it reads as a class docstring with an Attributes section describing
    // `schemas`.
    return doc +
           "\n\n    Buffers class creations and updates until the next flush, which stores them as tables, class"
           "\n    objects, class metadata and migrated historical rows; deletes classes at once" +
           deletion +
           "\n\n    Attributes:\n        schemas (BaseMigrationSchemas): The registry of the run's model classes."
           "\n    ";
}

// These are the parameters shared by create_class and update_class: a[0] self, a[1] schemas, a[2]
// class_name, a[3] object_schema, a[4] schema_type. Their bodies never read a[1].
std::vector<Param> class_operation_params() {
    return {self(), arg("schemas", registry), arg("class_name", "str"), arg("object_schema", "ObjectSchema"),
            arg("schema_type", "SchemaTypes")};
}

/// The thirteen methods of one executor class, in their order.
template <const Twin &twin> void executor_class(const Namespace &ns) {
    // The twin is a template argument, so each generated class and its lambdas refer to exactly
    // one twin at compile time.
    const bool is_async = twin.road.is_async;
    // The class itself, for super(): a cell that the two methods using it own, as a Python method owns its
    // __class__ cell, so that the collector sees the class and its methods refer to each other.
    nb::object defining = nb::steal(PyCell_New(nullptr));
    // The cell starts empty. It receives the built class only at the end of this function.
    if (!defining.is_valid())
        rethrow_python_error();
    // The lambdas capture this non-owning handle. The methods own the cell through their closure
    // entries, so the handle stays valid while they exist.
    nb::handle cell = defining;
    // The class gets a single base: the twin's base executor, looked up in the namespace.
    ClassBuilder builder(ns, twin.name, {ns[twin.base]});
    builder.doc(class_doc(twin))
        .def({.name = "__init__", .params = {self(), arg("schemas", registry)}, .returns = "None",
              .doc = "Keep the registry and make the executor's table schemas manager.",
              .body = [ns, cell](Args &a) {
                  // The registry is stored before the manager is made and before the base
                  // initializer runs.
                  set_attribute(a[0], "schemas"_n, a[1]);
                  // Every instance gets its own table schemas manager, made from the twin's
                  // manager class with no arguments.
                  set_attribute(a[0], "_table_schemas_manager"_n, call{ns[twin.table_schemas_manager]});
                  // The cell is read at call time, not at definition time. The class already sits
                  // in it by then, because PyCell_Set runs before the module finishes loading.
                  call{cached_method(super_of(PyCell_GET(cell.ptr()), a[0]), "__init__"_n)};
                  return nb::none();
              },
              .closure = {defining}})
        .def({.name = "create_class", .params = class_operation_params(), .returns = "None",
              .doc = "Buffer a class for the next flush; a type class is registered at once instead.",
              .body = [ns](Args &a) { return create_class(twin, ns, a[0], a[2], a[3], a[4]); }})
        .def({.name = "update_class", .params = class_operation_params(), .returns = "None",
              .doc = "Buffer a changed class for the next flush.",
              .body = [](Args &a) { return update_class(a[0], a[2], a[3], a[4]); }})
        .def(twin_method<twin>(
            {.name = "delete_class",
             .params = {self(), arg("schemas", registry), arg("class_name", "str"),
                        arg("schema_type", "SchemaTypes")},
             .returns = "None",
             .doc = is_async ? "Delete the stored class object and unregister the class's model; when the "
                               "returned\n        coroutine is not awaited, the next flush or schema registration "
                               "runs it."
                             : "Delete the stored class object and unregister the class's model."},
            [ns](Args &a) {
                // is_async is fixed per twin. The asynchronous class returns a coroutine queued
                // until awaited or drained; the synchronous one deletes at once. schema_type
                // (a[3]) is never read.
                return twin.road.is_async ? delete_class_later(ns, a, a[0], a[1], a[2])
                                          : delete_class_now(ns, a[0], a[1], a[2]);
            }))
        .def(road_method<twin>({.name = "flush_buffer", .params = {self()}, .returns = "None",
                                .doc = "Store every buffered class: registry, tables, class objects, metadata and "
                                       "history.",
                                .closure = {defining},
                                .argument_errors = ArgumentErrors::bounds},  // the count error its callers were given
                               [ns, cell](const Twin &road, Args &a) {
                                   // The defining class is borrowed from the cell at each call.
                                   // `road` is the twin that road_method hands to the body.
                                   return flush_buffer(road, ns, nb::borrow(PyCell_GET(cell.ptr())), a[0]);
                               }))
        .def(road_method<twin>({.name = "_check_class",
                                .params = {self(), arg("schema_reference", "glue.SchemaReference"),
                                           arg("object_schema", "ObjectSchema"), arg("base_class", "type[Model]")},
                                .returns = "Action",
                                .doc = "Return whether the stored class object is to be created, updated or left "
                                       "alone."},
                               [ns](const Twin &road, Args &a) {
                                   // The Action returned here is what flush_entry compares against
                                   // CREATE, UPDATE and NO_ACTION.
                                   return check_class(road, ns, a[0], a[1], a[2], a[3]);
                               }))
        .def(road_method<twin>({.name = "_save_class",
                                .params = {self(), arg("schema_reference", "glue.SchemaReference"),
                                           arg("base_class", "type[Model]"), arg("object_schema", "ObjectSchema"),
                                           arg("action", "Action")},
                                .returns = "dict[str, Any]",
                                .doc = "Insert the class object, or store a new version of it, and return the saved "
                                       "record."},
                               [ns](const Twin &road, Args &a) {
                                   // The saved record returned here is what flush_entry reads
                                   // METADATA_FIELD versions from.
                                   return save_class(road, ns, a[0], a[1], a[2], a[3], a[4]);
                               }))
        .def(road_method<twin>({.name = "_save_object_class_meta",
                                .params = {self(), arg("base_class", "type[Model]"),
                                           arg("object_schema", "ObjectSchema"),
                                           arg("schema_type", is_async ? "SchemaTypes" : "str")},
                                .returns = "None",
                                .doc = "Save the class's metadata record with its schema type."},
                               [ns](const Twin &road, Args &a) {
                                   // Only the synchronous variant checks for an exact str, the
                                   // enum's .value that flush_entry passes it. The asynchronous
                                   // variant gets the enum member unchecked.
                                   if (!road.road.is_async)
                                       check_exact(a[3], &PyUnicode_Type, "schema_type");
                                   return save_object_class_meta(road, ns, a[0], a[1], a[2], a[3]);
                               }))
        .def(road_method<twin>({.name = "_create_table",
                                .params = {self(), arg("object_schema", "ObjectSchema"),
                                           arg("class_version", "str | Versions"),
                                           arg("using", "str | None", nb::none())},
                                .returns = "None",
                                .doc = "Register the class's table schema at a class version for a connection."},
                               [ns](const Twin &road, Args &a) {
                                   // `using` defaults to None when the caller leaves it out, as
                                   // the Object-class shortcut never does.
                                   return create_table(road, ns, a[0], a[1], a[2], a[3]);
                               }))
        .def(plain_road_method<twin>({.name = "_migrate_historical_data",
                                      .params = {self(), arg("schemas", registry), arg("class_name", "str"),
                                                 arg("prior_version", "str"), arg("new_version", "str")},
                                      .returns = "None",
                                      .doc = "Rewrite the class's rows of the prior version as rows of the new "
                                             "version."},
                                     [ns](const Twin &road, Args &a) {
                                         // The three texts are checked as exact str before any
                                         // lookup or query. The registry, a[1], is passed on
                                         // unchecked.
                                         check_exact(a[2], &PyUnicode_Type, "class_name");
                                         check_exact(a[3], &PyUnicode_Type, "prior_version");
                                         check_exact(a[4], &PyUnicode_Type, "new_version");
                                         return migrate_historical_data(road, ns, a[0], a[1], a[2], a[3], a[4]);
                                     }))
        .def({.name = "_clean_data",
              .params = {self(), arg("model_class", "type[Model]"), arg("data", "dict[str, Any]")},
              .returns = "dict[str, Any]",
              .doc = "Return the row's values that still fit the model's fields.",
              .body = [ns](Args &a) { return clean_data(ns, a[1], a[2]); }})
        .def({.name = "_process_object_schema",
              .params = {self(), arg("object_schema", "ObjectSchema"), arg("class_name", "str"),
                         arg("buffer", "list[tuple[str, ObjectSchema, SchemaTypes]]")},
              .returns = "ObjectSchema",
              .doc = "Return a copy of the schema whose properties are the class's full field list by field id.",
              .body = [ns](Args &a) { return process_object_schema(ns, a[0], a[1], a[2], a[3]); }})
        .def(road_method<twin>({.name = "register_schemas", .params = {self()}, .returns = "None",
                                .doc = "Rebuild the table schemas of the class objects stored in the lakehouse."},
                               [ns](const Twin &road, Args &a) { return register_schemas(road, ns, a[0]); }));
    // The class goes into the cell only after all thirteen methods are defined. A build failure
    // raises and leaves the cell empty.
    if (PyCell_Set(defining.ptr(), builder.build().ptr()) < 0)
        rethrow_python_error();
}

} // namespace

// Module initialization imports every name the steps read through ns, then builds the two executor
// classes.
KX_MODULE(standard_executor, m) {
    Namespace ns(m);
    // Each imported name is bound in the module namespace and later read as ns["Name"] by the step
    // functions.
    ns.import("json");
    ns.import_from("typing", {"Any"});
    // kerlox_glue is bound as "glue". The glue() helper reads SchemaReference, Version, UpdateData
    // and DataCommand from it.
    ns.import_as("kerlox_glue", "glue");
    ns.import_from("kerlox_data.connections.constants",
                   {"METADATA_KEY", "PRIMARY_PARTITION_KEY", "SECONDARY_PARTITION_KEY"});
    ns.import_from("kerlox_data.connections.historical.data_query_transform", {"METADATA_FIELD"});
    ns.import_from("kerlox_data.connections.historical.schema_version_manager",
                   {"AsyncHistoricalSchemaVersionManager", "HistoricalSchemaVersionManager"});
    ns.import_from("kerlox_data.services.table_schema_manager", {"AsyncTableSchemasManager", "TableSchemasManager"});
    ns.import_from("kerlox_data.transactions.manager", {"KerloxAsyncTransactionManager", "KerloxTransactionManager"});
    ns.import_from("kerlox_data.utils", {"object_schema_to_glue_schema"});
    ns.import_from("kerlox_models.classes.glue_utils", {"model_to_data"});
    ns.import_from("kerlox_models.classes.helpers.reference_loader", {"ReferenceLoader"});
    ns.import_from("kerlox_models.classes.model", {"Model"});
    // LAKEHOUSE_DB_ALIAS is the connection alias for the class-object tables and for every
    // lakehouse query and registration.
    ns.import_from("kerlox_models.querysets.executor", {"LAKEHOUSE_DB_ALIAS"});
    ns.import_from("kerlox_utils.models.data_models.enums", {"BaseClasses", "MetaClasses"});
    ns.import_from("kerlox_utils.models.data_models.schema", {"ObjectSchema", "PropertyData"});
    ns.import_from("kerlox_utils.models.enums", {"SchemaTypes", "Versions"});
    ns.import_from("pydantic", {"TypeAdapter", "ValidationError"});
    ns.import_from("kerlox.errors", {"MigrationsError"});
    ns.import_from("kerlox.migration.base_migration_schemas", {"BaseMigrationSchemas"});
    ns.import_from("kerlox.migration.migration_records", {"Action"});
    ns.import_from("kerlox.migration.executors.base", {"AsyncBaseMigrationExecutor", "BaseMigrationExecutor"});

    // The synchronous class is defined first, then the asynchronous one. Both come from one
    // template and differ only in their twin.
    executor_class<sync_executor>(ns);
    executor_class<async_executor>(ns);
}
