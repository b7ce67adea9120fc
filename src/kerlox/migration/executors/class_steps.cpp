/* class_steps.cpp: buffering classes, the class check, class-object records and table creation */
#include "executor_steps.h"

namespace kx::executor {

nb::object create_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle class_name,
                        nb::handle object_schema, nb::handle schema_type) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    if (truthy(equals(schema_type, ns["SchemaTypes"].attr("TYPE")))) {
        // A type class is known at once; only the base type Object is also stored.
        if (!twin.road.is_async)
            self.attr("schemas").attr("register_model_version")(nb::arg("class_name") = class_name,
                                                                nb::arg("class_version") = "");
        else
            ns[twin.version_manager]().attr("register_last_version")(nb::arg("schema_name") = class_name,
                                                                     nb::arg("schema_version") = "");
        if (differs(class_name, ns["BaseClasses"].attr("OBJECT")))
            return nb::none();
    }
    self.attr("buffer_class_migration")(class_name, object_schema, schema_type);
    return nb::none();
}

nb::object update_class(nb::handle self, nb::handle class_name, nb::handle object_schema, nb::handle schema_type) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    self.attr("buffer_class_migration")(class_name, object_schema, schema_type);
    return nb::none();
}

namespace {

/// The text that two dumps are compared by: sorted keys, values outside JSON as their str text.
nb::object comparison_text(const Namespace &ns, nb::handle dump) {
    return ns["json"].attr("dumps")(dump, nb::arg("default") = ns["str"], nb::arg("sort_keys") = true);
}

} // namespace

Co check_class(Twin twin, Namespace ns, nb::object self, nb::object schema_reference, nb::object object_schema,
               nb::object base_class) {
    nb::object search = self.attr("_table_schemas_manager").attr("search_latest_class_object");
    nb::object data = co_await twin.road(search(nb::arg("schema_reference") = schema_reference,
                                                nb::arg("class_object_name") = object_schema.attr("title")));
    nb::object action = ns["Action"];
    if (!truthy(data))
        co_return action.attr("CREATE");
    // The stored side first: a stored record that the class refuses fails before the schema is built.
    nb::object latest_class_object = call_with_keywords(base_class, data);
    nb::object schema_dump = call_with_keywords(base_class, object_schema.attr("model_dump")()).attr("model_dump")();
    nb::object new_class_schema = comparison_text(ns, schema_dump);
    nb::object existing_class_schema = comparison_text(ns, latest_class_object.attr("model_dump")());
    co_return truthy(equals(new_class_schema, existing_class_schema)) ? action.attr("NO_ACTION")
                                                                       : action.attr("UPDATE");
}

Co save_class(Twin twin, Namespace ns, nb::object self, nb::object schema_reference, nb::object base_class,
              nb::object object_schema, nb::object action) {
    nb::object dump = object_schema.attr("model_dump")();
    nb::dict object_id;
    object_id["_object_id"] = object_schema.attr("title");
    nb::object class_object = call_with_keywords(base_class, dump, object_id);
    nb::object class_object_data = ns["model_to_data"](class_object);
    nb::object manager = self.attr("_table_schemas_manager");
    const char *store = truthy(equals(action, ns["Action"].attr("CREATE"))) ? "insert_class_object_schema"
                                                                             : "update_class_object_schema";
    nb::object saved = co_await twin.road(manager.attr(store)(nb::arg("schema_reference") = schema_reference,
                                                              nb::arg("class_object_data") = class_object_data));
    co_return check_result(saved, &PyDict_Type, "dict");
}

Co save_object_class_meta(Twin twin, Namespace ns, nb::object self, nb::object base_class,
                          nb::object object_schema, nb::object schema_type) {
    nb::object schema_reference =
        glue(ns, "SchemaReference")(nb::arg("name") = ns["BaseClasses"].attr("CLASS_OBJECT_META").attr("value"),
                                    nb::arg("version") = glue(ns, "Version").attr("LATEST"));
    nb::object action = co_await twin.road(self.attr("_check_class")(schema_reference, object_schema, base_class));
    object_schema.attr("class_schema_type") = schema_type;
    // The metadata record is written even when nothing changed.
    co_await twin.road(self.attr("_save_class")(schema_reference, base_class, object_schema, action));
    co_return nb::none();
}

Co create_table(Twin twin, Namespace ns, nb::object self, nb::object object_schema, nb::object class_version,
                nb::object using_alias) {
    nb::object data_application = import_name("kerlox_data.application", twin.data_application);
    // A lakehouse table is always lakehouse-only; any other follows the application's setting.
    nb::object is_lakehouse_only = equals(using_alias, ns["LAKEHOUSE_DB_ALIAS"]);
    if (!truthy(is_lakehouse_only))
        is_lakehouse_only = data_application().attr("is_lakehouse_only");
    nb::object schema = ns["object_schema_to_glue_schema"](object_schema,
                                                           nb::arg("is_lakehouse_only") = is_lakehouse_only);
    schema.attr("version") = class_version;
    nb::object register_table = self.attr("_table_schemas_manager").attr("register_table");
    co_await twin.road(register_table(schema, nb::arg("using") = using_alias));
    co_return nb::none();
}

} // namespace kx::executor
