/* history_steps.cpp: carrying a changed class's historical rows over to its new version */
#include "executor_steps.h"

namespace kx::executor {

namespace {

/// Point one class reference ("ref" mapping) at the latest class and object versions.
Co restamp_reference(Road road, nb::object version_manager, nb::object reference) {
    nb::object ref = item(reference, nb::str("ref"));
    nb::object latest = version_manager.attr("get_latest_schema_version");
    set_item(ref, nb::str("class_version"), co_await road(latest(item(ref, nb::str("class_name")))));
    set_item(ref, nb::str("object_version"), co_await road(latest(item(ref, nb::str("object_id")))));
    co_return nb::none();
}

/// One row rebuilt through the new model, with its metadata, object id and the latest-version marker.
Co rewrite_row(Twin twin, Namespace ns, nb::object self, nb::object version_manager, nb::object migrated_class,
               nb::object old_data) {
    nb::object cleaned = self.attr("_clean_data")(migrated_class, old_data);
    nb::object model_data = ns["model_to_data"](call_with_keywords(migrated_class, cleaned));
    nb::object data = model_data.attr("data");
    nb::object metadata_key = ns["METADATA_KEY"];
    set_item(data, metadata_key, item(old_data, metadata_key));
    nb::object metadata = item(data, metadata_key);
    co_await restamp_reference(twin.road, version_manager, item(metadata, nb::str("class_schema_reference")));
    nb::object meta_reference = item(metadata, nb::str("class_meta_schema_reference"));
    if (truthy(meta_reference))
        co_await restamp_reference(twin.road, version_manager, meta_reference);
    set_item(data, ns["PRIMARY_PARTITION_KEY"], item(old_data, ns["PRIMARY_PARTITION_KEY"]));
    set_item(data, ns["SECONDARY_PARTITION_KEY"], glue(ns, "Version").attr("LATEST"));
    co_return model_data;
}

} // namespace

Co migrate_historical_data(Twin twin, Namespace ns, nb::object self, nb::object schemas, nb::object class_name,
                           nb::object prior_version, nb::object new_version) {
    nb::object data_application = import_name("kerlox_data.application", twin.data_application);
    nb::object classes = ns["BaseClasses"];
    if (truthy(equals(class_name, classes.attr("OBJECT"))) || truthy(equals(class_name, classes.attr("CLASS_OBJECT"))))
        raise(PyExc_NotImplementedError, "Migrations for Object and ClassObject classes are not supported for now.");
    nb::object version_manager = ns[twin.version_manager]();
    nb::object operation_manager = data_application().attr("operation_manager");
    nb::object migrated_class = schemas.attr("get_model")(class_name);
    nb::list mutations;
    nb::object schema_reference = glue(ns, "SchemaReference");
    nb::object old_schema_reference = schema_reference(nb::arg("name") = class_name, nb::arg("version") = prior_version);
    nb::object new_schema_reference = schema_reference(nb::arg("name") = class_name, nb::arg("version") = new_version);

    nb::object rows = self.attr("_table_schemas_manager").attr("fetch_historical_data")(old_schema_reference);
    nb::object iterator = twin.road.iter(rows);
    while (auto old_data = co_await twin.road.next(iterator)) {
        nb::object model_data = co_await rewrite_row(twin, ns, self, version_manager, migrated_class, *old_data);
        mutations.append(glue(ns, "UpdateData")(nb::arg("schema") = new_schema_reference,
                                                nb::arg("data") = model_data));
    }
    if (mutations.size() == 0)
        co_return nb::none();

    // All rows go out in one command, inside the transaction in force.
    nb::object transaction_manager = ns[twin.transaction_manager]();
    nb::object perform = operation_manager.attr("perform_data_command_lakehouse");
    nb::object command_type = glue(ns, "DataCommand");
    nb::object root_transaction_id = transaction_manager.attr("get_root_transaction_id")();
    nb::object transaction_id = transaction_manager.attr("transaction_id");
    nb::object command = command_type(nb::arg("mutations") = mutations,
                                      nb::arg("root_transaction_id") = root_transaction_id,
                                      nb::arg("transaction_id") = transaction_id);
    nb::object result = co_await twin.road(perform(nb::arg("command") = command));
    if (!truthy(result.attr("success"))) {
        nb::object message = nb::str("Failed to migrate historical data for class: ") + class_name +
                             nb::str(". Details: ") + format_text(result.attr("message"));
        raise_from(ns["MigrationsError"](message), result.attr("exception"));
    }
    co_return nb::none();
}

nb::object clean_data(const Namespace &ns, nb::handle model_class, nb::handle data) {
    check_exact(data, &PyDict_Type, "data");
    nb::dict cleaned;
    nb::handle text_type((PyObject *) &PyUnicode_Type);
    nb::object optional_text = nb::steal(PyNumber_Or(text_type.ptr(), Py_None));  // `str | None`
    if (!optional_text.is_valid())
        rethrow_python_error();
    for (nb::handle entry : model_class.attr("model_fields").attr("items")()) {
        std::vector<nb::object> pair = unpack(entry, 2);
        nb::object name = pair[0], annotation = pair[1].attr("annotation");
        nb::object adapter = ns["TypeAdapter"](annotation);
        PyObject *found = PyDict_GetItemWithError(data.ptr(), name.ptr());  // borrowed
        if (!found && PyErr_Occurred())
            rethrow_python_error();
        nb::object value = found ? nb::borrow(found) : nb::none();
        try {
            adapter.attr("validate_python")(value);
        } catch (nb::python_error &error) {
            if (!error.matches(ns["ValidationError"]))
                throw;
            // A number stored for a field that became text keeps its value as text.
            bool is_number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
            if (is_number && (truthy(equals(annotation, text_type)) ||
                              truthy(equals(annotation, optional_text)))) {
                cleaned[name] = nb::str(value);
            }
            continue;
        }
        cleaned[name] = value;
    }
    return cleaned;
}

} // namespace kx::executor
