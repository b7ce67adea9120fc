/* executor_steps.h: the standard executor's steps, one body for both twins */
#pragma once
#include "../migration_steps.h"

// Adding a step, a method of both executors:
// 1. Declare its body below, `Co step(const Twin &twin, const Namespace &ns, nb::handle self, ...)`, and write it
//    in the *_steps.cpp of its concern: what a service returns is awaited as `Held x = call{...}; co_await
//    twin.road(x);` (the synchronous road takes it as it is); calls go through call{...} (a method's as
//    call{cached_method(obj, "m"_n), ...}), reads through cached_attribute(), writes through set_attribute(),
//    globals through ns["x"_n].
// 2. Declare the method once, in executor_class (standard_executor.cpp), with its name written there only:
//    `.def(road_method<twin>({.name = "_step", .params = {self(), ...}, .returns = "None", .doc = "..."},
//                             [ns](const Twin &road, Args &a) { return step(road, ns, a[0], ...); }))`
// 3. A service that the two roads differ in is a field of Twin, named in both twins' initialisers.
// The checks keep it so: tests/body_rule.py refuses a Python object the body keeps across an await out of the
// collector's sight, tests/call_style.py a call or read that bypasses the runtime; a twin initialised by
// position, copied or not of static storage does not compile.

namespace kx::executor {

using migration::check_success;
using migration::glue;

/// What the two executors differ in: their road and the data-layer services of that road. A twin is a template
/// argument of its methods, so it has static storage and its bodies refer to it for the process; it is never
/// copied, as the caches it learns live in it. It is made before the library's names and any Python object, so it
/// holds texts, the road and caches that take their name through a function, never an object.
struct Twin {
    NamedFields<Twin> named{};
    const char *name;              // the class's name, a text for the class statement and the errors
    Global base;                   // the base class: a global of the module, read when the class is made
    Road road;
    // The road's services: globals of the module, read at each use so that a patch of the module wins. A Global
    // keeps the lookup's cache for its own name, which a name written in the body (ns["x"_n]) cannot, as the two
    // twins share the body and the names differ.
    Global table_schemas_manager;
    Global version_manager;
    Global transaction_manager;
    const char *data_application;  // imported by name from kerlox_data.application at each use, not a global
    // Methods of what a step calls, looked up on the object at each call, the lookup skipped while its type stands.
    // The road names the method (execute or aexecute), and a cache serves the one name it holds: the twin's own.
    MethodCache execute;           // the query's method that returns the records
    MethodCache load_reference;    // the reference loader's method
};

extern Twin sync_executor;
extern Twin async_executor;

/// `super(cls, self)`.
inline nb::object super_of(nb::handle cls, nb::handle self) {
    return call{nb::handle((PyObject *) &PySuper_Type), cls, self};
}

// ---- buffered class operations and the class records (class_steps.cpp) ------------------

nb::object create_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle class_name,
                        nb::handle object_schema, nb::handle schema_type);
nb::object update_class(nb::handle self, nb::handle class_name, nb::handle object_schema, nb::handle schema_type);
Co check_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schema_reference,
               nb::handle object_schema, nb::handle base_class);
Co save_class(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schema_reference,
              nb::handle base_class, nb::handle object_schema, nb::handle action);
Co save_object_class_meta(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle base_class,
                          nb::handle object_schema, nb::handle schema_type);
Co create_table(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle object_schema,
                nb::handle class_version, nb::handle using_alias);

// ---- the flush and the deletions (flush_steps.cpp) -----------------------------------------

/// `defining` is the executor class itself, for `super()`; the body holds it while it runs.
Co flush_buffer(const Twin &twin, const Namespace &ns, Held defining, nb::handle self);
nb::object delete_class_now(const Namespace &ns, nb::handle self, nb::handle schemas, nb::handle class_name);
/// The asynchronous deletion, for the call `made_by`: a coroutine of the call's function that the caller may
/// await, also kept for the next flush.
nb::object delete_class_later(const Namespace &ns, Args &made_by, nb::handle self, nb::handle schemas,
                              nb::handle class_name);
/// Await the deletions that nobody awaited, in the order they were asked for.
Co run_pending_deletions(const Namespace &ns, nb::handle self);

// ---- historical rows (history_steps.cpp) ---------------------------------------------------

Co migrate_historical_data(const Twin &twin, const Namespace &ns, nb::handle self, nb::handle schemas,
                           nb::handle class_name, nb::handle prior_version, nb::handle new_version);
nb::object clean_data(const Namespace &ns, nb::handle model_class, nb::handle data);

// ---- stored class schemas (schema_steps.cpp) -----------------------------------------------

nb::object process_object_schema(const Namespace &ns, nb::handle self, nb::handle object_schema,
                                 nb::handle class_name, nb::handle buffer);
Co register_schemas(const Twin &twin, const Namespace &ns, nb::handle self);

} // namespace kx::executor
