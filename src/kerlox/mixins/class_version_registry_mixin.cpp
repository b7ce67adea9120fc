/* kerlox.mixins.class_version_registry_mixin: registers the internal classes' versions */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// register_internal_classes / aregister_internal_classes: the same steps with their own manager class.
template <Literal Manager> FunctionSpec registration(const Namespace &ns, const char *name, const char *doc) {
    // A class method that makes a new manager from the global Manager names, then hands it to
    // cls._register_internal_classes. Both variants are plain methods that return None once the
    // registration call returns.
    return {.name = name,
            .params = {cls()},
            .returns = "None",
            .doc = doc,
            .body = [ns](Args &a) {
                // The class's own registration (a subclass's override) is found before the manager is made.
                call{cached_method(a[0], "_register_internal_classes"_n), call{ns[Name<Manager>{}]}};
                return nb::none();
            }};
}

} // namespace

// Imports the two manager classes, then builds the mixin with one static registration step and two
// class methods, one per manager class.
KX_MODULE(class_version_registry_mixin, m) {
    Namespace ns(m);
    ns.import_from("kerlox_data.connections.historical.schema_version_manager",
                   {"AsyncHistoricalSchemaVersionManager", "HistoricalSchemaVersionManager"});

    ClassBuilder(ns, "ClassVersionRegistryMixin")
        .doc("Registers the last version of the framework's internal classes.")
        .def_static({.name = "_register_internal_classes",
                     .params = {arg("schema_version_manager",
                                    "HistoricalSchemaVersionManager | AsyncHistoricalSchemaVersionManager")},
                     .returns = "None",
                     .doc = "Register the empty version of every internal class with the manager.",
                     .body = [](Args &a) {
                         // Five internal class names, each registered in this order with the empty
                         // version text. Each call's result is dropped.
                         for (nb::handle name : {nb::handle("Object"_n), nb::handle("Transaction"_n),
                                                 nb::handle("Metadata"_n), nb::handle("Reference"_n),
                                                 nb::handle("Migration"_n)})
                             call{cached_method(a[0], "register_last_version"_n), name, ""_n};  // never awaited
                         return nb::none();
                     }})
        .def_class(registration<"HistoricalSchemaVersionManager">(
            ns, "register_internal_classes", "Register the internal classes' versions with the version manager."))
        .def_class(registration<"AsyncHistoricalSchemaVersionManager">(
            ns, "aregister_internal_classes",
            "Register the internal classes' versions with the asynchronous version manager.\n\n"
            "    A plain method: it does all its work before it returns."))
        .build();
}
