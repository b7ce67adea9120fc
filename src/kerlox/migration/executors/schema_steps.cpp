/* schema_steps.cpp: object schemas keyed by field id, and the stored class schemas read back */
#include "executor_steps.h"

namespace kx::executor {

namespace {

bool is_known(nb::handle properties, nb::handle name) {
    int found = PySequence_Contains(properties.ptr(), name.ptr());
    if (found < 0)
        rethrow_python_error();
    return found != 0;
}

} // namespace

nb::object process_object_schema(const Namespace &ns, nb::handle self, nb::handle object_schema,
                                 nb::handle class_name, nb::handle buffer) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    check_exact(buffer, &PyList_Type, "buffer");
    nb::object fields = self.attr("generate_full_object_schema")(class_name, object_schema, buffer);
    nb::object new_schema = object_schema.attr("model_copy")(nb::arg("deep") = true);
    nb::object known = new_schema.attr("properties");
    if (!truthy(known))
        known = nb::dict();
    new_schema.attr("properties") = nb::dict();
    for (nb::handle field : fields) {
        nb::object key = field.attr("field_id");
        // The properties are read from the schema at each use: the writes land in what it holds.
        auto properties = [&] { return new_schema.attr("properties"); };
        nb::object field_name;
        bool reuse = !truthy(field.attr("is_deleted")) && is_known(known, field_name = field.attr("field_name"));
        if (reuse) {
            set_item(properties(), key, item(known, field_name));
            item(properties(), key).attr("field_id") = field.attr("field_id");
            item(properties(), key).attr("field_name") = field.attr("field_name");
            item(properties(), key).attr("is_deleted") = false;
            continue;
        }
        nb::object field_record_name = field.attr("field_name");
        nb::object property = ns["PropertyData"](
            nb::arg("title") = field_record_name, nb::arg("is_deleted") = field.attr("is_deleted"),
            nb::arg("field_name") = field.attr("field_name"), nb::arg("field_id") = field.attr("field_id"),
            nb::arg("type") = field.attr("field_type"), nb::arg("default") = nb::none(),
            nb::arg("items") = nb::none(), nb::arg("options") = nb::none(), nb::arg("read_only") = false);
        set_item(properties(), key, property);
    }
    return new_schema;
}

namespace {

/// One stored class schema: to the call's buffer, processed, made a table schema at its stored version and
/// registered with the lakehouse, so that a process that did not create the class can query its table.
Co rebuild(Twin twin, Namespace ns, nb::object self, nb::object buffer, nb::object dump, nb::object versioned) {
    nb::object object_schema = call_with_keywords(ns["ObjectSchema"], dump);
    buffer.attr("append")(nb::make_tuple(object_schema.attr("title"), object_schema,
                                         ns["SchemaTypes"].attr("CORE")));
    nb::object processed =
        self.attr("_process_object_schema")(object_schema, object_schema.attr("title"), buffer);
    nb::object table_schema = ns["object_schema_to_glue_schema"](processed);
    table_schema.attr("version") = versioned.attr("get_metadata")().attr("object_version");
    table_schema.attr("name") = object_schema.attr("title");
    nb::object register_table = self.attr("_table_schemas_manager").attr("register_table");
    co_await twin.road(register_table(table_schema, nb::arg("using") = ns["LAKEHOUSE_DB_ALIAS"]));
    co_return nb::none();
}

nb::object ordered_query(const Namespace &ns, nb::handle model) {
    return model.attr("objects").attr("using")(ns["LAKEHOUSE_DB_ALIAS"]);
}

/// A record's `model_dump()`, refused as a keyword expansion refuses it when it is not a mapping.
nb::object dump_of(nb::handle record) {
    nb::object dump = record.attr("model_dump")();
    check_keywords_mapping(dump);
    return dump;
}

} // namespace

Co register_schemas(Twin twin, Namespace ns, nb::object self) {
    if (twin.road.is_async)
        co_await run_pending_deletions(ns, self);
    nb::list buffer;

    // The two class-object classes, stored as records of the base class Object.
    nb::object object_model =
        self.attr("schemas").attr("get_model")(ns["BaseClasses"].attr("OBJECT").attr("value"));
    nb::list titles;
    titles.append("ClassObject");
    titles.append("ClassObjectMeta");
    nb::object query = ordered_query(ns, object_model).attr("filter")(nb::arg("title__in") = titles);
    query = query.attr("order_by")("_metadata__updated_at");
    nb::object records = co_await twin.road(query.attr(twin.execute)());
    for (nb::handle record : records)
        co_await rebuild(twin, ns, self, buffer, record.attr("model_dump")(), nb::borrow(record));

    // Every class recorded by a meta record, joined with its class object; each reference loaded once.
    nb::object meta_model =
        self.attr("schemas").attr("get_model")(ns["BaseClasses"].attr("CLASS_OBJECT_META").attr("value"));
    nb::object loaded_references = nb::steal(PySet_New(nullptr));
    query = ordered_query(ns, meta_model).attr("order_by")("_metadata__updated_at");
    nb::object meta_records = co_await twin.road(query.attr(twin.execute)());
    for (nb::handle meta_record : meta_records) {
        nb::object reference = meta_record.attr("get_metadata")().attr("class_meta_schema_reference");
        int seen = PySet_Contains(loaded_references.ptr(), reference.ptr());
        if (seen < 0)
            rethrow_python_error();
        if (seen || reference.is_none())
            continue;
        if (PySet_Add(loaded_references.ptr(), reference.ptr()) < 0)
            rethrow_python_error();
        nb::object loader = ns["ReferenceLoader"](reference);
        nb::object class_object = co_await twin.road(
            loader.attr(twin.load_reference)(nb::arg("using") = ns["LAKEHOUSE_DB_ALIAS"]));
        // The class object's fields win over the meta record's.
        nb::object merged = dump_of(meta_record);
        nb::object update = merged.attr("update");
        update(dump_of(class_object));
        co_await rebuild(twin, ns, self, buffer, merged, class_object);
    }
    co_return nb::none();
}

} // namespace kx::executor
