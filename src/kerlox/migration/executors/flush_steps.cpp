/* flush_steps.cpp: the buffer flush and class deletion */
#include "executor_steps.h"

namespace kx::executor {

namespace {

/// `""` for the class Object itself, else `Versions.LATEST`.
nb::object object_class_version(const Namespace &ns, nb::handle class_name, nb::handle object_name) {
    // Python equality decides the case. Pass 1 passes the BaseClasses.OBJECT member as
    // object_name, and pass 2 passes its .value, so only a name that equals that argument gets the
    // empty version.
    if (compare(class_name, object_name, Py_EQ))
        return nb::borrow(""_n);
    // Every other class name, including any base class name other than Object, is registered or
    // referenced at Versions.LATEST.
    return cached_attribute(ns["Versions"_n], "LATEST"_n);
}

/// Pass 1: every buffered class goes to the registry, which then compiles them all.
void register_buffered_classes(const Namespace &ns, nb::handle self) {
    // Each buffered entry is unpacked as exactly three values, in this order: class name, object
    // schema and schema type.
    for (nb::handle entry : each(cached_attribute(self, "_buffer"_n))) {
        auto values = unpack<3>(entry);
        // All arguments go by keyword. class_version is the empty string only when the class is
        // Object itself.
        call{cached_method(cached_attribute(self, "schemas"_n), "register_model"_n), kw<"class_name">(values[0]),
             kw<"object_schema">(values[1]), kw<"schema_type">(values[2]),
             kw<"class_version">(
                 object_class_version(ns, values[0], cached_attribute(ns["BaseClasses"_n], "OBJECT"_n)))};
    }
    // Compilation happens once, after the loop has registered every buffered entry. Pass 2 in
    // flush_buffer reads models through get_model only after this returns.
    call{cached_method(cached_attribute(self, "schemas"_n), "compile_buffered_classes"_n)};
}

/// Every property is named and identified by its key in the schema.
void name_properties(nb::handle object_schema) {
    // A schema whose properties are None or empty is returned untouched.
    nb::object properties = cached_attribute(object_schema, "properties"_n);
    if (!truthy(properties))
        return;
    // The key overwrites both attributes. For example, a property stored under key "k1" ends with
    // field_name == field_id == "k1", whatever names it had before.
    for (nb::handle entry : each(call{cached_method(properties, "items"_n)})) {
        auto pair = unpack<2>(entry);
        set_attribute(pair[1], "field_name"_n, pair[0]);
        set_attribute(pair[1], "field_id"_n, pair[0]);
    }
}

/// The class-object tables themselves live in the lakehouse; every other class table in the default one.
nb::object class_table_alias(const Namespace &ns, nb::handle title) {
    // Only the two class-object titles get the lakehouse alias. The None returned otherwise is
    // passed on unchanged as _create_table's `using` argument.
    if (compare(title, cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT"_n), Py_EQ) ||
        compare(title, cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT_META"_n), Py_EQ))
        return ns["LAKEHOUSE_DB_ALIAS"_n];
    return nb::none();
}

/// Pass 2 for one entry: class check, table, class-object record, metadata record and history.
Co flush_entry(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle entry) {
    // The entry has the same three-value layout that pass 1 unpacked.
    auto [class_name, object_schema, schema_type] = unpack<3>(entry);
    // Properties are renamed by key before any check or save, so every later step sees the renamed
    // properties.
    name_properties(object_schema);
    // The Object class takes a shortcut. Only its table is created, in the lakehouse with an empty
    // class version, and none of the check, save, metadata or history steps run for it.
    if (compare(class_name, cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), Py_EQ)) {
        Held creating = call{cached_method(self, "_create_table"_n), object_schema, kw<"class_version">(""_n),
                             kw<"using">(ns["LAKEHOUSE_DB_ALIAS"_n])};
        // Each step is a method call whose result is awaited through twin.road. That is how one
        // body serves both the synchronous and the asynchronous executor.
        co_await twin.road(creating);
        co_return nb::none();
    }
    Held meta_class = cached_attribute(object_schema, "meta_class"_n);
    // This flag is tested at two places: the table creation and the history migration.
    Held is_meta_class_object =
        compare_value(meta_class, cached_attribute(ns["MetaClasses"_n], "CLASS_OBJECT"_n), Py_EQ);
    // The base class name comes from the class name together with its schema's meta class.
    Held base_class_name = call{cached_method(self, "_resolve_base_class_name"_n), class_name,
                                kw<"meta_class">(cached_attribute(object_schema, "meta_class"_n))};
    // The reference's version is the empty string when the base class name equals
    // BaseClasses.OBJECT.value, and Versions.LATEST otherwise.
    Held schema_reference = call{
        glue(ns, "SchemaReference"_n), kw<"name">(base_class_name),
        kw<"version">(object_class_version(
            ns, base_class_name, cached_attribute(cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), "value"_n)))};
    Held base_class = call{cached_method(cached_attribute(self, "schemas"_n), "get_model"_n), base_class_name};
    Held checking = call{cached_method(self, "_check_class"_n), kw<"schema_reference">(schema_reference),
                         kw<"object_schema">(object_schema), kw<"base_class">(base_class)};
    // The returned action drives the rest. CREATE or UPDATE on a CLASS_OBJECT meta class makes a
    // table. Anything but NO_ACTION saves the class. UPDATE also migrates history.
    Held action = co_await twin.road(checking);
    if (truthy(is_meta_class_object) && (compare(action, cached_attribute(ns["Action"_n], "CREATE"_n), Py_EQ) ||
                                         compare(action, cached_attribute(ns["Action"_n], "UPDATE"_n), Py_EQ))) {
        // The positional second argument is the class version, here always Versions.LATEST.
        Held creating = call{cached_method(self, "_create_table"_n), object_schema,
                             cached_attribute(ns["Versions"_n], "LATEST"_n),
                             kw<"using">(class_table_alias(ns, cached_attribute(object_schema, "title"_n)))};
        co_await twin.road(creating);
    }
    // This stays invalid when the action is NO_ACTION, since the save below is then skipped.
    Held saved_data;
    // The test uses Py_NE, so any action that does not equal NO_ACTION leads to a save.
    if (compare(action, cached_attribute(ns["Action"_n], "NO_ACTION"_n), Py_NE)) {
        Held saving = call{cached_method(self, "_save_class"_n), kw<"schema_reference">(schema_reference),
                           kw<"base_class">(base_class), kw<"object_schema">(object_schema),
                           kw<"action">(action)};
        // The saved record feeds both the version manager registration and, on UPDATE, the history
        // migration's versions.
        saved_data = co_await twin.road(saving);
        // The base class's Python __name__ is compared. When it matches, the twin's version
        // manager class is instantiated and registers the saved record.
        Held base_class_text = cached_attribute(base_class, "__name__"_n);
        if (compare(base_class_text, cached_attribute(ns["BaseClasses"_n], "OBJECT"_n), Py_EQ))
            call{cached_method(call{ns[twin.version_manager]}, "register_object_class"_n), saved_data};
    }
    // This step does not depend on the action. Every class whose base is the class object gets its
    // metadata record saved, even under NO_ACTION.
    if (compare(base_class_name, cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT"_n), Py_EQ)) {
        Held base_meta_class =
            call{cached_method(cached_attribute(self, "schemas"_n), "get_model"_n),
                 cached_attribute(cached_attribute(ns["BaseClasses"_n], "CLASS_OBJECT_META"_n), "value"_n)};
        // The synchronous step takes the type's text; the asynchronous one the member itself.
        Held saving_meta =
            call{cached_method(self, "_save_object_class_meta"_n), kw<"base_class">(base_meta_class),
                 kw<"object_schema">(object_schema),
                 kw<"schema_type">(twin.road.is_async ? schema_type : cached_attribute(schema_type, "value"_n))};
        // The metadata model is looked up by the CLASS_OBJECT_META value, not by the enum member.
        co_await twin.road(saving_meta);
    }
    // UPDATE is not NO_ACTION, so whenever this branch runs, the save above has already set
    // saved_data.
    if (truthy(is_meta_class_object) && compare(action, cached_attribute(ns["Action"_n], "UPDATE"_n), Py_EQ)) {
        Held saved = saved_data.is_valid() ? saved_data : nb::none();
        // Both versions are read from the saved record's METADATA_FIELD mapping: prior_version
        // becomes the old version and object_version the new one.
        Held migrating = call{cached_method(self, "_migrate_historical_data"_n), cached_attribute(self, "schemas"_n),
                              class_name,
                              kw<"prior_version">(item(item(saved, ns["METADATA_FIELD"_n]), "prior_version"_n)),
                              kw<"new_version">(item(item(saved, ns["METADATA_FIELD"_n]), "object_version"_n))};
        co_await twin.road(migrating);
    }
    co_return nb::none();
}

} // namespace

// `defining` is the executor class, taken from the class cell, and is used only for super().
// `self` is the instance.
Co flush_buffer(const Twin &twin, const Namespace &ns, Held defining, nb::handle self) {
    // Only the asynchronous executor queues deletions. It drains them first, so a deletion nobody
    // awaited runs before its class could be stored again.
    if (twin.road.is_async)
        co_await run_pending_deletions(ns, self);
    // Pass 1 covers the whole buffer before any entry is flushed.
    register_buffered_classes(ns, self);
    // Entries are flushed in buffer order, each fully awaited before the next. An exception stops
    // the loop before the base flush runs, so the buffer keeps its entries.
    for (nb::handle entry : each(cached_attribute(self, "_buffer"_n)))
        co_await flush_entry(twin, ns, self, entry);
    // Only a flush that handled every entry empties the buffer.
    Held flushing = call{cached_method(super_of(defining, self), "flush_buffer"_n)};
    // super() starting from the defining class reaches the base executor's flush_buffer.
    co_await twin.road(flushing);
    co_return nb::none();
}

// ---- deletion -------------------------------------------------------------------------------

namespace {

// Deletion always resolves the base name with meta class CLASS_OBJECT, never with a schema's own
// meta class.
nb::object base_class_name_of(const Namespace &ns, nb::handle self, nb::handle class_name) {
    return call{cached_method(self, "_resolve_base_class_name"_n), class_name,
                kw<"meta_class">(cached_attribute(ns["MetaClasses"_n], "CLASS_OBJECT"_n))};
}

/// One requested deletion, `request` being the pair (schemas, class_name) of the call.
Co delete_stored_model(const Namespace &ns, nb::handle self, nb::handle request) {
    // The request is the tuple built by delete_class_later: item 0 is the registry and item 1 is
    // the class name.
    Held schemas = item(request, nb::int_(0));
    Held class_name = item(request, nb::int_(1));
    Held base_class_name = base_class_name_of(ns, self, class_name);
    Held base_model = call{cached_method(schemas, "get_model"_n), base_class_name};
    // This selects the stored class object whose object id is the class name, at the latest
    // version.
    Held query = call{cached_method(cached_attribute(base_model, "objects"_n), "get"_n),
                      kw<"_address__object_id">(class_name),
                      kw<"_address__object_version">(cached_attribute(ns["Versions"_n], "LATEST"_n))};
    // Only asynchronous calls are used here (aexecute, adelete), since only the asynchronous
    // executor queues deletions.
    Held loading = call{cached_method(query, "aexecute"_n)};
    Held class_object = co_await awaited(loading);
    Held deleting = call{cached_method(class_object, "adelete"_n)};
    co_await awaited(deleting);
    // The model is unregistered only after the stored record has been deleted. A failure above
    // leaves it registered.
    call{cached_method(schemas, "unregister_model"_n), class_name};
    co_return nb::none();
}

// With create false, a missing list comes back as None. With create true, an empty list is made
// and stored on the executor.
nb::object pending_list(nb::handle self, bool create) {
    // Any failure to read it counts as no list.
    nb::object pending = cached_attribute(self, "_pending_deletions"_n, OnFailure::nothing);
    // OnFailure::nothing yields an invalid object instead of raising, and that invalid object is
    // turned into None here.
    if (!pending.is_valid())
        pending = nb::none();
    if (pending.is_none() && create) {
        pending = nb::list();
        set_attribute(self, "_pending_deletions"_n, pending);
    }
    return pending;
}

/// Run the deletion unless a flush already took it from the pending list.
Co delete_once(const Namespace &ns, nb::handle self, nb::handle request) {
    Held pending = pending_list(self, false);
    // None or any non-list value counts as size 0, so the coroutine returns without deleting
    // anything.
    Py_ssize_t size = PyList_Check(pending.ptr()) ? PyList_GET_SIZE(pending.ptr()) : 0;
    Py_ssize_t index = 0;
    // Matching is by identity, not equality. Two requests with equal registry and class name are
    // separate entries, and only this coroutine's own tuple counts.
    while (index < size && !identical(PyList_GET_ITEM(pending.ptr(), index), request))
        ++index;
    // Not found means run_pending_deletions already popped this request and ran it.
    if (index == size)
        co_return nb::none();
    // The request leaves the list before the deletion starts, so a flush running meanwhile cannot
    // pop and run it a second time.
    if (PySequence_DelItem(pending.ptr(), index) < 0)
        rethrow_python_error();
    co_return co_await delete_stored_model(ns, self, request);
}

/// A deletion voids the class's creations and updates buffered before it: the next flush would bring the
/// deleted class back.
void drop_buffered_entries(nb::handle self, nb::handle class_name) {
    nb::object buffer = cached_attribute(self, "_buffer"_n);
    nb::list kept;
    for (nb::handle entry : each(buffer))
        if (compare(item(entry, nb::int_(0)), class_name, Py_NE))
            append(kept, entry);
    // Slice assignment replaces the contents in place, so self._buffer stays the same list object.
    // For example, a buffer [A, B, A] with A deleted becomes [B].
    if (PySequence_SetSlice(buffer.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0)
        rethrow_python_error();
}

} // namespace

nb::object delete_class_now(const Namespace &ns, nb::handle self, nb::handle schemas, nb::handle class_name) {
    // class_name must be exactly str; a subclass of str is refused too.
    check_exact(class_name, &PyUnicode_Type, "class_name");
    // Buffered entries are dropped first, so a later flush cannot recreate the class.
    drop_buffered_entries(self, class_name);
    nb::object base_class_name = base_class_name_of(ns, self, class_name);
    // The stored schema is addressed by the base class name at the latest version, with the class
    // name as its object id. The synchronous call is not awaited.
    call{cached_method(cached_attribute(self, "_table_schemas_manager"_n), "delete_class_object_schema"_n),
         kw<"schema_reference">(call{glue(ns, "SchemaReference"_n), kw<"name">(base_class_name),
                                     kw<"version">(cached_attribute(ns["Versions"_n], "LATEST"_n))}),
         kw<"class_object_id">(class_name)};
    // The model is unregistered after the stored schema has been deleted.
    call{cached_method(schemas, "unregister_model"_n), class_name};
    return nb::none();
}

// `made_by` holds the call's arguments. Its function is kept by the returned coroutine.
nb::object delete_class_later(const Namespace &ns, Args &made_by, nb::handle self, nb::handle schemas,
                              nb::handle class_name) {
    check_exact(class_name, &PyUnicode_Type, "class_name");
    drop_buffered_entries(self, class_name);
    // Operations call without awaiting: the request waits for the next flush unless its caller awaits it.
    nb::object request = nb::make_tuple(schemas, class_name);
    // The list is created on demand. Appending at the end and popping index 0 in
    // run_pending_deletions runs requests oldest first.
    call{cached_method(pending_list(self, true), "append"_n), request};
    // The coroutine keeps the executor and the request, which its body borrows, and the method, which holds the
    // module's globals that its namespace points at.
    return make_coroutine(delete_once(ns, self, request), made_by.function(), nb::make_tuple(self, request),
                          NeverAwaited::quiet);
}

// The list is read from the executor again on every pass. The loop ends when it is missing, None
// or empty.
Co run_pending_deletions(const Namespace &ns, nb::handle self) {
    for (;;) {
        Held pending = pending_list(self, false);
        if (pending.is_none() || !truthy(pending))
            break;
        // Popping the request here makes delete_once find nothing if its coroutine is awaited
        // later.
        Held request = call{cached_method(pending, "pop"_n), nb::int_(0)};
        // An exception ends the drain. Requests still in the list stay queued for the next flush
        // or registration.
        co_await delete_stored_model(ns, self, request);
    }
    co_return nb::none();
}

} // namespace kx::executor
