/* kerlox.mixins.class_version_registry_mixin: registers the internal classes' versions */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

constexpr const char *internal_classes[] = {"Object", "Transaction", "Metadata", "Reference", "Migration"};

/// register_internal_classes / aregister_internal_classes: the same steps with their own manager.
FunctionSpec registration(const Namespace &ns, const char *name, const char *manager, const char *doc) {
    return {.name = name,
            .params = {cls()},
            .returns = "None",
            .doc = doc,
            .body = [ns, manager](Args &a) {
                nb::object register_classes = a[0].attr("_register_internal_classes");
                register_classes(ns[manager]());
                return nb::none();
            }};
}

} // namespace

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
                         for (const char *name : internal_classes)
                             a[0].attr("register_last_version")(name, "");  // never awaited
                         return nb::none();
                     }})
        .def_class(registration(ns, "register_internal_classes", "HistoricalSchemaVersionManager",
                                "Register the internal classes' versions with the version manager."))
        .def_class(registration(ns, "aregister_internal_classes", "AsyncHistoricalSchemaVersionManager",
                                "Register the internal classes' versions with the asynchronous version manager.\n\n"
                                "    A plain method: it does all its work before it returns."))
        .build();
}
