/* history_steps.cpp: carrying a changed class's historical rows over to its new version */
#include "executor_steps.h"

namespace kx::executor {

namespace {

/// One row rebuilt through the new model, with its metadata, object id and the latest-version marker. Its
/// class reference, then its meta class reference when it has one, point at the latest class and object
/// versions, each looked up as `ref["class_version"] = version_manager.get_latest_schema_version(
/// ref["class_name"])` evaluates.
Co rewrite_row(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle version_manager,
               nb::handle migrated_class, nb::handle old_data) {
    Held cleaned = call{cached_method(self, "_clean_data"_n), migrated_class, old_data};
    Held model_data = call{ns["model_to_data"_n], call_with_keywords(migrated_class, std::move(cleaned))};
    Held data = cached_attribute(model_data, "data"_n);
    Held old_metadata = item(old_data, ns["METADATA_KEY"_n]);
    set_item(data, ns["METADATA_KEY"_n], old_metadata);
    Held metadata = item(data, ns["METADATA_KEY"_n]);
    for (bool is_meta : {false, true}) {
        Held reference = is_meta ? item(metadata, "class_meta_schema_reference"_n)
                                 : item(metadata, "class_schema_reference"_n);
        if (is_meta && !truthy(reference))
            break;
        Held ref = item(reference, "ref"_n);
        Held lookup = call{cached_method(version_manager, "get_latest_schema_version"_n), item(ref, "class_name"_n)};
        Held version = co_await twin.road(lookup);
        set_item(ref, "class_version"_n, version);
        lookup = call{cached_method(version_manager, "get_latest_schema_version"_n), item(ref, "object_id"_n)};
        version = co_await twin.road(lookup);
        set_item(ref, "object_version"_n, version);
    }
    Held object_id = item(old_data, ns["PRIMARY_PARTITION_KEY"_n]);
    set_item(data, ns["PRIMARY_PARTITION_KEY"_n], object_id);
    Held latest = cached_attribute(glue(ns, "Version"_n), "LATEST"_n);
    set_item(data, ns["SECONDARY_PARTITION_KEY"_n], latest);
    co_return model_data;
}

/// MigrationsError("Failed to migrate historical data for class: <class_name>. Details: <message>").
nb::object migration_error(const Namespace &ns, nb::handle class_name, nb::handle result) {
    nb::object details = format_text(cached_attribute(result, "message"_n));
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "Failed to migrate historical data for class: %U. Details: %U", class_name.ptr(), details.ptr()));
    if (!message.is_valid())
        rethrow_python_error();
    return call{ns["MigrationsError"_n], message};
}

} // namespace

Co migrate_historical_data(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schemas,
                           nb::handle class_name, nb::handle prior_version, nb::handle new_version) {
    Held data_application = ns.import_name("kerlox_data.application", twin.data_application);
    if (compare(class_name, cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), Py_EQ) ||
        compare(class_name, cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT"_n), Py_EQ))
        raise(PyExc_NotImplementedError, "Migrations for Object and ClassObject classes are not supported for now.");
    Held version_manager = call{ns[twin.version_manager]};
    Held operation_manager = cached_attribute(call{data_application}, "operation_manager"_n);
    Held migrated_class = call{cached_method(schemas, "get_model"_n), class_name};
    Held mutations = nb::list();
    Held old_schema_reference =
        call{glue(ns, "SchemaReference"_n), kw<"name">(class_name), kw<"version">(prior_version)};
    Held new_schema_reference =
        call{glue(ns, "SchemaReference"_n), kw<"name">(class_name), kw<"version">(new_version)};

    Held rows = call{cached_method(cached_attribute(self, "_table_schemas_manager"_n), "fetch_historical_data"_n),
                     old_schema_reference};
    Held iterator = twin.road.iter(rows);
    while (Held old_data = co_await twin.road.next(iterator)) {
        Held model_data = co_await rewrite_row(twin, ns, self, version_manager, migrated_class, old_data);
        append(mutations,
               call{glue(ns, "UpdateData"_n), kw<"schema">(new_schema_reference), kw<"data">(model_data)});
    }
    if (PyList_GET_SIZE(mutations.ptr()) == 0)
        co_return nb::none();

    // All rows go out in one command, inside the transaction in force.
    Held transaction_manager = call{ns[twin.transaction_manager]};
    Held performing = call{
        cached_method(operation_manager, "perform_data_command_lakehouse"_n),
        kw<"command">(call{glue(ns, "DataCommand"_n), kw<"mutations">(mutations),
                           kw<"root_transaction_id">(
                               call{cached_method(transaction_manager, "get_root_transaction_id"_n)}),
                           kw<"transaction_id">(cached_attribute(transaction_manager, "transaction_id"_n))})};
    Held result = co_await twin.road(performing);
    check_success(result, [&](nb::handle failed) { return migration_error(ns, class_name, failed); });
    co_return nb::none();
}

namespace {

/// `adapter.validate_python(value)`; false when it raised the module's `ValidationError` (an expected outcome,
/// so no exception is thrown for it); any other error is raised.
bool validates(const Namespace &ns, nb::handle adapter, nb::handle value) {
    if (attempt(cached_method(adapter, "validate_python"_n), value).is_valid())
        return true;
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    nb::object held_type = nb::steal(type), held_error = nb::steal(error), held_traceback = nb::steal(traceback);
    if (PyErr_GivenExceptionMatches(type, ns["ValidationError"_n].ptr()))
        return false;
    PyErr_Restore(held_type.release().ptr(), held_error.release().ptr(), held_traceback.release().ptr());
    rethrow_python_error();
}

/// A number stored for a field that became text (`str` or `str | None`) keeps its value as text.
bool became_text(nb::handle annotation, nb::handle value) {
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()))
        return false;
    nb::handle text_type((PyObject *) &PyUnicode_Type);
    if (compare(annotation, text_type, Py_EQ))
        return true;
    nb::object optional_text = nb::steal(PyNumber_Or(text_type.ptr(), Py_None));
    if (!optional_text.is_valid())
        rethrow_python_error();
    return compare(annotation, optional_text, Py_EQ);
}

/// `for name, field in model_class.model_fields.items(): body(name, field)`. A dictionary's items are walked
/// in place, without a view or a pair per field; a change of its size or keys fails as the iteration would.
template <class Body> void for_each_field(nb::handle model_class, Body &&body) {
    nb::object fields = cached_attribute(model_class, "model_fields"_n);
    if (!PyDict_CheckExact(fields.ptr())) {
        for (nb::handle entry : each(call{cached_method(fields, "items"_n)})) {
            auto pair = unpack<2>(entry);
            body(pair[0], pair[1]);
        }
        return;
    }
    for (auto [name, field] : each_item(fields))
        body(name, field);
}

} // namespace

nb::object clean_data(const Namespace &ns, nb::handle model_class, nb::handle data) {
    check_exact(data, &PyDict_Type, "data");
    nb::dict cleaned;
    for_each_field(model_class, [&](nb::handle name, nb::handle field) {
        nb::object annotation = cached_attribute(field, "annotation"_n);
        nb::object adapter = call{ns["TypeAdapter"_n], annotation};
        PyObject *found = PyDict_GetItemWithError(data.ptr(), name.ptr());  // borrowed
        if (!found && PyErr_Occurred())
            rethrow_python_error();
        nb::object value = nb::borrow(found ? found : Py_None);
        if (validates(ns, adapter, value))
            set_item(cleaned, name, value);
        else if (became_text(annotation, value))
            set_item(cleaned, name, call{ns["str"_n], value});
    });
    return cleaned;
}

} // namespace kx::executor
