/* class_steps.cpp: buffering classes, the class check, class-object records and table creation */
#include "executor_steps.h"

namespace kx::executor {

// A TYPE-kind class is registered at version "" on the spot: on the synchronous road through
// self.schemas, on the asynchronous one through a call of the twin's version_manager global. Every
// other class is buffered for the later migration.
nb::object create_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle class_name,
                        nb::handle object_schema, nb::handle schema_type) {
    // The name must be exactly a str before any registration or buffering happens.
    check_exact(class_name, &PyUnicode_Type, "class_name");
    if (compare(schema_type, cached_attribute(ns["SchemaTypes"_n], "TYPE"_n), Py_EQ)) {
        // A type class is known at once; only the base type Object is also stored.
        if (!twin.road.is_async)
            call{cached_method(cached_attribute(self, "schemas"_n), "register_model_version"_n),
                 kw<"class_name">(class_name), kw<"class_version">(""_n)};
        else
            call{cached_method(call{ns[twin.version_manager]}, "register_last_version"_n),
                 kw<"schema_name">(class_name), kw<"schema_version">(""_n)};
        // A TYPE name equal to BaseClasses.OBJECT falls through and is buffered as well; any other
        // TYPE name stops here.
        if (compare(class_name, cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), Py_NE))
            return nb::none();
    }
    call{cached_method(self, "buffer_class_migration"_n), class_name, object_schema, schema_type};
    return nb::none();
}

// Unlike create_class, every update is buffered, whatever the schema type, with no version
// registered.
nb::object update_class(nb::handle self, nb::handle class_name, nb::handle object_schema, nb::handle schema_type) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    call{cached_method(self, "buffer_class_migration"_n), class_name, object_schema, schema_type};
    return nb::none();
}

namespace {

/// The text that two dumps are compared by: sorted keys, values outside JSON as their str text. The dump is
/// made once `json.dumps` is found, as in `json.dumps(x.model_dump(), ...)`.
template <class Dump> nb::object comparison_text(const Namespace &ns, Dump &&dump) {
    // sort_keys makes the text independent of key order, so {"b": 1, "a": 2} and {"a": 2, "b": 1}
    // give the same text; default=str lets values json cannot encode, such as a datetime, compare
    // by their str text instead of raising.
    return call{cached_method(ns["json"_n], "dumps"_n), dump(), kw<"default">(ns["str"_n]), kw<"sort_keys">(true)};
}

} // namespace

// Compares the latest stored record, found by schema reference and the schema's title, with the
// incoming schema: CREATE when nothing is stored, NO_ACTION when the texts match, UPDATE
// otherwise.
Co check_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schema_reference,
               nb::handle object_schema, nb::handle base_class) {
    Held searching = call{cached_method(cached_attribute(self, "_table_schemas_manager"_n),
                                        "search_latest_class_object"_n),
                          kw<"schema_reference">(schema_reference),
                          kw<"class_object_name">(cached_attribute(object_schema, "title"_n))};
    Held data = co_await twin.road(searching);
    if (!truthy(data))
        co_return cached_attribute(ns["Action"_n], "CREATE"_n);
    // The stored side first: a stored record that the class refuses fails before the schema is built.
    Held latest_class_object = call_with_keywords(base_class, std::move(data));
    // The incoming schema is rebuilt through base_class too, so a field it omits but base_class
    // defaults does not count as a change.
    Held schema_object = call_with_keywords(base_class, call{cached_method(object_schema, "model_dump"_n)});
    Held schema_dump = call{cached_method(schema_object, "model_dump"_n)};
    Held new_class_schema = comparison_text(ns, [&] { return schema_dump; });
    Held existing_class_schema =
        comparison_text(ns, [&] { return nb::object(call{cached_method(latest_class_object, "model_dump"_n)}); });
    co_return compare(new_class_schema, existing_class_schema, Py_EQ)
                  ? cached_attribute(ns["Action"_n], "NO_ACTION"_n)
                  : cached_attribute(ns["Action"_n], "UPDATE"_n);
}

// CREATE inserts; every other action, NO_ACTION included, updates the stored record.
Co save_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schema_reference,
              nb::handle base_class, nb::handle object_schema, nb::handle action) {
    Held dump = call{cached_method(object_schema, "model_dump"_n)};
    // The schema's title becomes the _object_id keyword, passed to base_class beside the dumped
    // fields.
    Held object_id = nb::dict();
    set_item(object_id, "_object_id"_n, cached_attribute(object_schema, "title"_n));
    Held class_object = call_with_keywords(base_class, dump, object_id);
    Held class_object_data = call{ns["model_to_data"_n], class_object};
    Held saving;
    if (compare(action, cached_attribute(ns["Action"_n], "CREATE"_n), Py_EQ))
        saving = call{
            cached_method(cached_attribute(self, "_table_schemas_manager"_n), "insert_class_object_schema"_n),
            kw<"schema_reference">(schema_reference), kw<"class_object_data">(class_object_data)};
    else
        saving = call{
            cached_method(cached_attribute(self, "_table_schemas_manager"_n), "update_class_object_schema"_n),
            kw<"schema_reference">(schema_reference), kw<"class_object_data">(class_object_data)};
    Held saved = co_await twin.road(saving);
    co_return check_result(saved, &PyDict_Type, "dict");
}

// _check_class and _save_class are called as methods of self, in that order, the save taking the
// action that the check returned.
Co save_object_class_meta(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle base_class,
                          nb::handle object_schema, nb::handle schema_type) {
    Held schema_reference =
        call{glue(ns, "SchemaReference"_n),
             kw<"name">(cached_attribute(cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT_META"_n), "value"_n)),
             kw<"version">(cached_attribute(glue(ns, "Version"_n), "LATEST"_n))};
    Held checking = call{cached_method(self, "_check_class"_n), schema_reference, object_schema, base_class};
    Held action = co_await twin.road(checking);
    // The schema type is set only after the check, so the comparison sees the schema as it arrived
    // while the saved record carries this type.
    set_attribute(object_schema, "class_schema_type"_n, schema_type);
    // The metadata record is written even when nothing changed.
    Held saving = call{cached_method(self, "_save_class"_n), schema_reference, base_class, object_schema, action};
    co_await twin.road(saving);
    co_return nb::none();
}

Co create_table(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle object_schema,
                nb::handle class_version, nb::handle using_alias) {
    Held data_application = ns.import_name("kerlox_data.application", twin.data_application);
    // A lakehouse table is always lakehouse-only; any other follows the application's setting.
    Held is_lakehouse_only = compare_value(using_alias, ns["LAKEHOUSE_DB_ALIAS"_n], Py_EQ);
    // Example: a using_alias equal to LAKEHOUSE_DB_ALIAS keeps True; any other alias falls back to
    // the data application's is_lakehouse_only.
    if (!truthy(is_lakehouse_only))
        is_lakehouse_only = cached_attribute(call{data_application}, "is_lakehouse_only"_n);
    Held schema =
        call{ns["object_schema_to_glue_schema"_n], object_schema, kw<"is_lakehouse_only">(is_lakehouse_only)};
    set_attribute(schema, "version"_n, class_version);
    Held registering = call{cached_method(cached_attribute(self, "_table_schemas_manager"_n), "register_table"_n),
                            schema, kw<"using">(using_alias)};
    co_await twin.road(registering);
    co_return nb::none();
}

} // namespace kx::executor
