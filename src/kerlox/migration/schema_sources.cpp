/* kerlox.migration.schema_sources: the application's JSON class schemas as ClassSchema records */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// The schemas of every configured contrib: the "models" directory of each contrib's module.
nb::object load_contrib_schemas(const Namespace &ns, nb::handle self) {
    nb::list schemas;
    for (nb::handle entry : each(ns["settings"].attr("CONTRIBS"))) {
        auto parts = unpack<2>(entry.attr("rsplit")(".", 1));
        nb::object module = ns["importlib"].attr("import_module")(parts[0]);
        nb::object directory = ns["Path"](module.attr("__file__")).attr("parent") / nb::str("models");
        for (nb::handle schema : each(self.attr("_load_schemas")(directory)))
            schemas.append(schema);
    }
    return schemas;
}

/// Load the four schema sets in order, enrich them, and keep the enriched application schemas.
nb::object enriched_user_schemas(const Namespace &ns, nb::handle self) {
    nb::object enrich = self.attr("enrich_configs");
    nb::object type_schemas = self.attr("_load_schemas")(ns["TYPE_SCHEMAS_PATH"]);
    nb::object core_schemas = self.attr("_load_schemas")(ns["CORE_SCHEMAS_PATH"]);
    nb::object contrib_schemas = self.attr("_load_contrib_schemas")();
    nb::object user_schemas = self.attr("_load_schemas")(self.attr("schemas_root_path"));
    nb::object enriched = enrich(nb::arg("type_schemas") = type_schemas, nb::arg("core_schemas") = core_schemas,
                                 nb::arg("contrib_schemas") = contrib_schemas,
                                 nb::arg("user_schemas") = user_schemas);
    return check_result(unpack<4>(enriched)[3], &PyList_Type, "list");
}

} // namespace

KX_MODULE(schema_sources, m) {
    Namespace ns(m);
    ns.import("importlib");
    ns.import_from("abc", {"ABC", "abstractmethod"});
    ns.import_from("pathlib", {"Path"});
    ns.import_from("kerlox_models.schemas.manager", {"BuildSchemasManager"});
    ns.import_from("kerlox_models.schemas.mixins.enrich_schemas_mixin", {"EnrichSchemasMixin"});
    ns.import_from("kerlox.configs.constants", {"TYPE_SCHEMAS_PATH", "CORE_SCHEMAS_PATH"});
    ns.import_from("kerlox.configs.main", {"settings"});
    ns.import_from("kerlox.migration.migration_records", {"ClassSchema", "ModuleTypes"});

    ClassBuilder(ns, "BaseClassSchemaLoader", {ns["ABC"]})
        .doc("Source of the application's class schemas.")
        .def({.name = "iter_app_schemas",
              .params = {self()},
              .returns = "Iterator[ClassSchema]",
              .doc = "Yield the application's class schemas.",
              .body = [](Args &) { return nb::none(); }},
             ns["abstractmethod"])
        .build();

    ClassBuilder(ns, "JsonClassSchemaLoader", {ns["EnrichSchemasMixin"], ns["BaseClassSchemaLoader"]})
        .doc("Loads the application's JSON class schemas and enriches them with the framework's own.")
        .def({.name = "__init__",
              .params = {self(), arg("schemas_root_path", "Path"),
                         arg("module_type", "ModuleTypes", ns["ModuleTypes"].attr("APP"))},
              .returns = "None",
              .body = [](Args &a) {
                  a[0].attr("schemas_root_path") = a[1];
                  a[0].attr("module_type") = a[2];
                  return nb::none();
              }})
        .def({.name = "iter_app_schemas",
              .params = {self()},
              .returns = "Iterator[ClassSchema]",
              .doc = "Yield the enriched application schemas; everything is read at the first item.",
              .body = [ns, names = coroutine_names("JsonClassSchemaLoader", "iter_app_schemas")](Args &a) {
                  // Slots: the loader, then the iterator over the enriched schemas once the first item is asked for.
                  return make_generator([ns](GeneratorState &state) -> std::optional<nb::object> {
                      nb::object self = state.slot(0);
                      if (state.slot(1).is_none())
                          state.set_slot(1, nb::iter(self.attr("_enriched_user_schemas")()));
                      nb::object schemas = state.slot(1);
                      nb::object schema = nb::steal(PyIter_Next(schemas.ptr()));
                      if (!schema.is_valid()) {
                          if (PyErr_Occurred())
                              rethrow_python_error();
                          return std::nullopt;
                      }
                      return ns["ClassSchema"](nb::arg("object_schema") = schema,
                                               nb::arg("type") = self.attr("module_type"));
                  }, {nb::borrow(a[0]), nb::none()}, names);
              }})
        .def({.name = "_enriched_user_schemas",
              .params = {self()},
              .returns = "list[ObjectSchema]",
              .doc = "Load the four schema sets, enrich them and return the enriched application schemas.",
              .body = [ns](Args &a) { return enriched_user_schemas(ns, a[0]); }})
        .def_static({.name = "_load_schemas",
                     .params = {arg("schemas_path", "Path")},
                     .returns = "list[ObjectSchema]",
                     .doc = "Return the class schemas found under a directory.",
                     .body = [ns](Args &a) {
                         return to_list(ns["BuildSchemasManager"].attr("load_schemas_from_path")(a[0]));
                     }})
        .def({.name = "_load_contrib_schemas",
              .params = {self()},
              .returns = "list[ObjectSchema]",
              .doc = "Return the class schemas of every configured contrib, in configuration order.",
              .body = [ns](Args &a) { return load_contrib_schemas(ns, a[0]); }})
        .build();
}
