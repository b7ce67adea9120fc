/* kerlox.migration.migration_records: the records and enumerations the migration modules exchange */
#include <kerlox_rt/runtime.h>

using namespace kx;

// Each enumeration and record is defined before any record that names it as a field type, so
// Action comes before ClassSaveResult and ModuleTypes before MigrationFile and ClassSchema.
KX_MODULE(migration_records, m) {
    Namespace ns(m);
    ns.import_from("dataclasses", {"dataclass"});
    ns.import_from("enum", {"Enum"});
    ns.import_from("pathlib", {"Path"});
    ns.import_from("kerlox_models.classes.model", {"Model"});
    ns.import_from("kerlox_utils.models.data_models.address", {"Address"});
    ns.import_from("kerlox_utils.models.data_models.schema", {"ObjectSchema", "PropertyData"});
    ns.import_from("kerlox_utils.models.enums", {"SchemaTypes"});

    // This is the shared default for optional fields, and every field that takes it comes after
    // all fields without one, as in MigrationFile (module after number) and MigrateOperation
    // (old_schema after schema_type).
    nb::object none = nb::none();

    text_enum(ns, "Action", {{"CREATE", "CREATE"}, {"UPDATE", "UPDATE"}, {"NO_ACTION", "NO_ACTION"}});
    record(ns, "ClassSaveResult", {{"action", "Action"}, {"instance", "Model"}}).build();
    record(ns, "ClassUpdateResult", {{"is_updated", "bool"}, {"class_instance", "Model"}}).build();
    record(ns, "MigrateResult",
           {{"class_instance", "Model"}, {"is_table_created", "bool"}, {"is_data_migrated", "bool"}})
        .build();
    text_enum(ns, "ModuleTypes", {{"APP", "APP"}, {"CORE", "CORE"}, {"CONTRIB", "CONTRIB"}});
    // The loader builds these records from its file listing and sorts them by number, so the
    // record for a file named "0_initial.py" gets number 0.
    record(ns, "MigrationFile",
           {{"path", "Path"},
            {"type", "ModuleTypes"},
            {"number", "int"},
            {"module", "str | None", none},
            {"applied_at", "float | None", none},
            {"stored_address", "Address | None", none}})
        .def_property({
            .name = "is_initial",
            .params = {self()},
            .returns = "bool",
            .body = [](Args &a) { return compare_value(cached_attribute(a[0], "number"_n), nb::int_(0), Py_EQ); },
        })
        .build();
    record(ns, "ClassSchema", {{"object_schema", "ObjectSchema"}, {"type", "ModuleTypes"}}).build();
    text_enum(ns, "OperationTypes",
              {{"CREATE_CLASS", "CREATE_CLASS"}, {"UPDATE_CLASS", "UPDATE_CLASS"}, {"DELETE_CLASS", "DELETE_CLASS"}});
    record(ns, "MigrateOperation",
           {{"type", "OperationTypes"},
            {"class_name", "str"},
            {"schema_type", "SchemaTypes"},
            {"old_schema", "ObjectSchema | PropertyData | None", none},
            {"new_schema", "ObjectSchema | PropertyData | None", none}})
        .build();
    // Unlike the other enumerations, here the values are the lower-case names, so FORWARD has the
    // value "forward".
    text_enum(ns, "MigrationDirection", {{"FORWARD", "forward"}, {"BACKWARD", "backward"}});
    record(ns, "MigrationResult", {{"direction", "MigrationDirection"}, {"migration", "MigrationFile"}}).build();
}
