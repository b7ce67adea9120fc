/* flush_steps.cpp: the buffer flush and class deletion */
#include "executor_steps.h"

namespace kx::executor {

namespace {

/// Pass 1: every buffered class goes to the registry, which then compiles them all.
void register_buffered_classes(const Namespace &ns, nb::handle self) {
    nb::object schemas = self.attr("schemas");
    for (nb::handle entry : self.attr("_buffer")) {
        std::vector<nb::object> values = unpack(entry, 3);
        bool is_object = truthy(equals(values[0], ns["BaseClasses"].attr("OBJECT")));
        nb::object class_version = is_object ? nb::object(nb::str("")) : ns["Versions"].attr("LATEST");
        schemas.attr("register_model")(nb::arg("class_name") = values[0], nb::arg("object_schema") = values[1],
                                       nb::arg("schema_type") = values[2], nb::arg("class_version") = class_version);
    }
    schemas.attr("compile_buffered_classes")();
}

/// Every property is named and identified by its key in the schema.
void name_properties(nb::handle object_schema) {
    nb::object properties = object_schema.attr("properties");
    if (!truthy(properties))
        return;
    for (nb::handle entry : properties.attr("items")()) {
        std::vector<nb::object> pair = unpack(entry, 2);
        pair[1].attr("field_name") = pair[0];
        pair[1].attr("field_id") = pair[0];
    }
}

/// The class-object tables themselves live in the lakehouse; every other class table in the default one.
nb::object class_table_alias(const Namespace &ns, nb::handle title) {
    nb::object classes = ns["BaseClasses"];
    if (truthy(equals(title, classes.attr("CLASS_OBJECT"))) || truthy(equals(title, classes.attr("CLASS_OBJECT_META"))))
        return ns["LAKEHOUSE_DB_ALIAS"];
    return nb::none();
}

/// Pass 2 for one entry: class check, table, class-object record, metadata record and history.
Co flush_entry(Twin twin, Namespace ns, nb::object self, nb::object entry) {
    std::vector<nb::object> values = unpack(entry, 3);
    nb::object class_name = values[0], object_schema = values[1], schema_type = values[2];
    nb::object classes = ns["BaseClasses"], versions = ns["Versions"], actions = ns["Action"];
    name_properties(object_schema);
    if (truthy(equals(class_name, classes.attr("OBJECT")))) {
        co_await twin.road(self.attr("_create_table")(object_schema, nb::arg("class_version") = "",
                                                      nb::arg("using") = ns["LAKEHOUSE_DB_ALIAS"]));
        co_return nb::none();
    }
    nb::object is_meta_class_object = equals(object_schema.attr("meta_class"), ns["MetaClasses"].attr("CLASS_OBJECT"));
    nb::object base_class_name =
        self.attr("_resolve_base_class_name")(class_name, nb::arg("meta_class") = object_schema.attr("meta_class"));
    nb::object reference_version = truthy(equals(base_class_name, classes.attr("OBJECT").attr("value")))
                                       ? nb::object(nb::str(""))
                                       : versions.attr("LATEST");
    nb::object schema_reference =
        glue(ns, "SchemaReference")(nb::arg("name") = base_class_name, nb::arg("version") = reference_version);
    nb::object base_class = self.attr("schemas").attr("get_model")(base_class_name);
    nb::object action = co_await twin.road(self.attr("_check_class")(nb::arg("schema_reference") = schema_reference,
                                                                     nb::arg("object_schema") = object_schema,
                                                                     nb::arg("base_class") = base_class));
    if (truthy(is_meta_class_object) &&
        (truthy(equals(action, actions.attr("CREATE"))) || truthy(equals(action, actions.attr("UPDATE"))))) {
        nb::object using_alias = class_table_alias(ns, object_schema.attr("title"));
        co_await twin.road(self.attr("_create_table")(object_schema, versions.attr("LATEST"),
                                                      nb::arg("using") = using_alias));
    }
    nb::object saved_data;
    if (differs(action, actions.attr("NO_ACTION"))) {
        saved_data = co_await twin.road(self.attr("_save_class")(
            nb::arg("schema_reference") = schema_reference, nb::arg("base_class") = base_class,
            nb::arg("object_schema") = object_schema, nb::arg("action") = action));
        if (truthy(equals(base_class.attr("__name__"), classes.attr("OBJECT"))))
            ns[twin.version_manager]().attr("register_object_class")(saved_data);
    }
    if (truthy(equals(base_class_name, classes.attr("CLASS_OBJECT")))) {
        nb::object base_meta_class =
            self.attr("schemas").attr("get_model")(classes.attr("CLASS_OBJECT_META").attr("value"));
        // The synchronous step takes the type's text; the asynchronous one the member itself.
        nb::object type_passed = twin.road.is_async ? schema_type : schema_type.attr("value");
        co_await twin.road(self.attr("_save_object_class_meta")(nb::arg("base_class") = base_meta_class,
                                                                nb::arg("object_schema") = object_schema,
                                                                nb::arg("schema_type") = type_passed));
    }
    if (truthy(is_meta_class_object) && truthy(equals(action, actions.attr("UPDATE")))) {
        nb::object metadata = item(saved_data.is_valid() ? saved_data : nb::none(), ns["METADATA_FIELD"]);
        nb::object prior_version = item(metadata, nb::str("prior_version"));
        nb::object new_version = item(metadata, nb::str("object_version"));
        co_await twin.road(self.attr("_migrate_historical_data")(self.attr("schemas"), class_name,
                                                                 nb::arg("prior_version") = prior_version,
                                                                 nb::arg("new_version") = new_version));
    }
    co_return nb::none();
}

} // namespace

Co flush_buffer(Twin twin, Namespace ns, nb::object defining, nb::object self) {
    if (twin.road.is_async)
        co_await run_pending_deletions(ns, self);
    register_buffered_classes(ns, self);
    for (nb::handle entry : self.attr("_buffer"))
        co_await flush_entry(twin, ns, self, nb::borrow(entry));
    // Only a flush that handled every entry empties the buffer.
    co_await twin.road(super_of(defining, self).attr("flush_buffer")());
    co_return nb::none();
}

// ---- deletion -------------------------------------------------------------------------------

namespace {

nb::object base_class_name_of(const Namespace &ns, nb::handle self, nb::handle class_name) {
    return self.attr("_resolve_base_class_name")(class_name,
                                                 nb::arg("meta_class") = ns["MetaClasses"].attr("CLASS_OBJECT"));
}

Co delete_stored_model(Namespace ns, nb::object self, nb::object schemas, nb::object class_name) {
    nb::object base_model = schemas.attr("get_model")(base_class_name_of(ns, self, class_name));
    nb::object query = base_model.attr("objects").attr("get")(
        nb::arg("_address__object_id") = class_name,
        nb::arg("_address__object_version") = ns["Versions"].attr("LATEST"));
    nb::object class_object = co_await awaited(query.attr("aexecute")());
    co_await awaited(class_object.attr("adelete")());
    schemas.attr("unregister_model")(class_name);
    co_return nb::none();
}

constexpr const char *pending_deletions = "_pending_deletions";

nb::object pending_list(nb::handle self, bool create) {
    nb::object pending = nb::getattr(self, pending_deletions, nb::none());
    if (pending.is_none() && create) {
        pending = nb::list();
        self.attr(pending_deletions) = pending;
    }
    return pending;
}

/// Run the deletion unless a flush already took it from the pending list.
Co delete_once(Namespace ns, nb::object self, nb::object request) {
    nb::object pending = pending_list(self, false);
    Py_ssize_t size = PyList_Check(pending.ptr()) ? PyList_GET_SIZE(pending.ptr()) : 0;
    Py_ssize_t index = 0;
    while (index < size && PyList_GET_ITEM(pending.ptr(), index) != request.ptr())
        ++index;
    if (index == size)
        co_return nb::none();
    if (PySequence_DelItem(pending.ptr(), index) < 0)
        rethrow_python_error();
    co_return co_await delete_stored_model(ns, self, item(request, nb::int_(0)), item(request, nb::int_(1)));
}

/// A deletion voids the class's creations and updates buffered before it: the next flush would bring the
/// deleted class back.
void drop_buffered_entries(nb::handle self, nb::handle class_name) {
    nb::object buffer = self.attr("_buffer");
    nb::list kept;
    for (nb::handle entry : buffer)
        if (differs(item(entry, nb::int_(0)), class_name))
            kept.append(entry);
    if (PySequence_SetSlice(buffer.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0)
        rethrow_python_error();
}

} // namespace

nb::object delete_class_now(const Namespace &ns, nb::handle self, nb::handle schemas, nb::handle class_name) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    drop_buffered_entries(self, class_name);
    nb::object base_class_name = base_class_name_of(ns, self, class_name);
    nb::object schema_reference = glue(ns, "SchemaReference")(nb::arg("name") = base_class_name,
                                                               nb::arg("version") = ns["Versions"].attr("LATEST"));
    self.attr("_table_schemas_manager").attr("delete_class_object_schema")(
        nb::arg("schema_reference") = schema_reference, nb::arg("class_object_id") = class_name);
    schemas.attr("unregister_model")(class_name);
    return nb::none();
}

nb::object delete_class_later(const Namespace &ns, nb::handle self, nb::handle schemas, nb::handle class_name) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    drop_buffered_entries(self, class_name);
    // Operations call without awaiting: the request waits for the next flush unless its caller awaits it.
    nb::object request = nb::make_tuple(schemas, class_name);
    pending_list(self, true).attr("append")(request);
    return make_coroutine(delete_once(ns, nb::borrow(self), request), "delete_class",
                          std::string(async_executor.name) + ".delete_class", {}, NeverAwaited::quiet);
}

Co run_pending_deletions(Namespace ns, nb::object self) {
    for (;;) {
        nb::object pending = pending_list(self, false);
        if (pending.is_none() || !truthy(pending))
            break;
        nb::object request = pending.attr("pop")(0);
        co_await delete_stored_model(ns, self, item(request, nb::int_(0)), item(request, nb::int_(1)));
    }
    co_return nb::none();
}

} // namespace kx::executor
