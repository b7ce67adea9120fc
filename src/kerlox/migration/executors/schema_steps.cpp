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
    nb::object fields = call{cached_method(self, "generate_full_object_schema"_n), class_name, object_schema, buffer};
    nb::object new_schema = call{cached_method(object_schema, "model_copy"_n), kw<"deep">(true)};
    nb::object known = cached_attribute(new_schema, "properties"_n);
    if (!truthy(known))
        known = nb::dict();
    set_attribute(new_schema, "properties"_n, nb::dict());
    // The field records' attributes are read in the order the statements name them, each at its use.
    for (nb::handle field : each(fields)) {
        nb::object key = cached_attribute(field, "field_id"_n);
        // The properties are read from the schema at each use: the writes land in what it holds.
        auto properties = [&] { return cached_attribute(new_schema, "properties"_n); };
        nb::object field_name;
        bool reuse = !truthy(cached_attribute(field, "is_deleted"_n)) &&
                     is_known(known, field_name = cached_attribute(field, "field_name"_n));
        if (reuse) {
            nb::object property = item(known, field_name);
            set_item(properties(), key, property);
            nb::object field_id = cached_attribute(field, "field_id"_n);
            set_attribute(item(properties(), key), "field_id"_n, field_id);
            nb::object name = cached_attribute(field, "field_name"_n);
            set_attribute(item(properties(), key), "field_name"_n, name);
            set_attribute(item(properties(), key), "is_deleted"_n, Py_False);
            continue;
        }
        nb::object property =
            call{ns["PropertyData"_n], kw<"title">(cached_attribute(field, "field_name"_n)),
                 kw<"is_deleted">(cached_attribute(field, "is_deleted"_n)),
                 kw<"field_name">(cached_attribute(field, "field_name"_n)),
                 kw<"field_id">(cached_attribute(field, "field_id"_n)),
                 kw<"type">(cached_attribute(field, "field_type"_n)),
                 kw<"default">(Py_None), kw<"items">(Py_None), kw<"options">(Py_None), kw<"read_only">(false)};
        set_item(properties(), key, property);
    }
    return new_schema;
}

namespace {

/// One stored class schema: to the call's buffer, processed, made a table schema at its stored version and
/// registered with the lakehouse, so that a process that did not create the class can query its table.
Co rebuild(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle buffer, nb::handle dump,
           nb::handle versioned) {
    Held object_schema = call_with_keywords(ns["ObjectSchema"_n], dump);
    Held title = cached_attribute(object_schema, "title"_n);
    append(buffer, nb::make_tuple(title, object_schema, cached_attribute(ns["SchemaTypes"_n], "CORE"_n)));
    Held processed = call{cached_method(self, "_process_object_schema"_n), object_schema,
                          cached_attribute(object_schema, "title"_n), buffer};
    Held table_schema = call{ns["object_schema_to_glue_schema"_n], processed};
    set_attribute(table_schema, "version"_n,
                  cached_attribute(call{cached_method(versioned, "get_metadata"_n)}, "object_version"_n));
    set_attribute(table_schema, "name"_n, cached_attribute(object_schema, "title"_n));
    Held registering = call{cached_method(cached_attribute(self, "_table_schemas_manager"_n), "register_table"_n),
                            table_schema, kw<"using">(ns["LAKEHOUSE_DB_ALIAS"_n])};
    co_await twin.road(registering);
    co_return nb::none();
}

/// `model.objects.using(LAKEHOUSE_DB_ALIAS)`.
nb::object lakehouse_query(const Namespace &ns, nb::handle model) {
    return call{cached_method(cached_attribute(model, "objects"_n), "using"_n), ns["LAKEHOUSE_DB_ALIAS"_n]};
}

/// The titles of the two class-object classes, a new list at each use.
nb::object class_object_titles() {
    nb::list titles;
    append(titles, "ClassObject"_n);
    append(titles, "ClassObjectMeta"_n);
    return titles;
}

/// A record's `model_dump()`, refused as a keyword expansion refuses it when it is not a mapping.
nb::object dump_of(nb::handle record) {
    nb::object dump = call{cached_method(record, "model_dump"_n)};
    check_keywords_mapping(dump);
    return dump;
}

} // namespace

Co register_schemas(const Twin &twin, const Namespace &ns, nb::handle self) {
    if (twin.road.is_async)
        co_await run_pending_deletions(ns, self);
    Held buffer = nb::list();

    // The two class-object classes, stored as records of the base class Object.
    Held object_model = call{cached_method(cached_attribute(self, "schemas"_n), "get_model"_n),
                             cached_attribute(cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), "value"_n)};
    Held query = call{cached_method(lakehouse_query(ns, object_model), "filter"_n),
                      kw<"title__in">(class_object_titles())};
    query = call{cached_method(query, "order_by"_n), "_metadata__updated_at"_n};
    Held executing = call{cached_method(query, twin.execute)};
    Held records = co_await twin.road(executing);
    for (nb::handle record : each(records)) {
        Held dump = call{cached_method(record, "model_dump"_n)};
        co_await rebuild(twin, ns, self, buffer, dump, record);
    }

    // Every class recorded by a meta record, joined with its class object; each reference loaded once.
    Held meta_model = call{cached_method(cached_attribute(self, "schemas"_n), "get_model"_n),
                           cached_attribute(cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT_META"_n), "value"_n)};
    Held loaded_references = nb::steal(PySet_New(nullptr));
    if (!loaded_references.is_valid())
        rethrow_python_error();
    query = call{cached_method(lakehouse_query(ns, meta_model), "order_by"_n), "_metadata__updated_at"_n};
    executing = call{cached_method(query, twin.execute)};
    Held meta_records = co_await twin.road(executing);
    for (nb::handle meta_record : each(meta_records)) {
        Held reference =
            cached_attribute(call{cached_method(meta_record, "get_metadata"_n)}, "class_meta_schema_reference"_n);
        int seen = PySet_Contains(loaded_references.ptr(), reference.ptr());
        if (seen < 0)
            rethrow_python_error();
        if (seen || reference.is_none())
            continue;
        if (PySet_Add(loaded_references.ptr(), reference.ptr()) < 0)
            rethrow_python_error();
        Held loading = call{cached_method(call{ns["ReferenceLoader"_n], reference}, twin.load_reference),
                            kw<"using">(ns["LAKEHOUSE_DB_ALIAS"_n])};
        Held class_object = co_await twin.road(loading);
        // The class object's fields win over the meta record's.
        Held merged = dump_of(meta_record);
        call{cached_method(merged, "update"_n), dump_of(class_object)};
        co_await rebuild(twin, ns, self, buffer, merged, class_object);
    }
    co_return nb::none();
}

} // namespace kx::executor
