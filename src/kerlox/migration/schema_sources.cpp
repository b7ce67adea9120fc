/* kerlox.migration.schema_sources: the application's JSON class schemas as ClassSchema records */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// The schemas of every configured contrib: the "models" directory of each contrib's module.
nb::object load_contrib_schemas(const Namespace &ns, nb::handle self) {
    nb::list schemas;
    for (nb::handle entry : each(cached_attribute(ns["settings"_n], "CONTRIBS"_n))) {
        // For an entry "a.b.c", rsplit gives ["a.b", "c"], and only the module path "a.b" is
        // imported.
        auto parts = unpack<2>(call{cached_method(entry, "rsplit"_n), "."_n, nb::int_(1)});
        nb::object module = call{cached_method(ns["importlib"_n], "import_module"_n), parts[0]};
        nb::object path = call{ns["Path"_n], cached_attribute(module, "__file__"_n)};
        // The models directory sits beside the module's file: for __file__ ".../a/b/__init__.py"
        // it is ".../a/b/models".
        nb::object directory = cached_attribute(path, "parent"_n) / nb::str("models");
        // The schemas of all contribs go into one flat list, in the order of CONTRIBS.
        for (nb::handle schema : each(call{cached_method(self, "_load_schemas"_n), directory}))
            append(schemas, schema);
    }
    return schemas;
}

/// Load the four schema sets in order, enrich them, and keep the enriched application schemas.
nb::object enriched_user_schemas(const Namespace &ns, nb::handle self) {
    nb::object enrich = cached_attribute(self, "enrich_configs"_n);
    // The sets are loaded in the order type, core, contrib, application, and each is passed to
    // enrich_configs by keyword.
    nb::object type_schemas = call{cached_method(self, "_load_schemas"_n), ns["TYPE_SCHEMAS_PATH"_n]};
    nb::object core_schemas = call{cached_method(self, "_load_schemas"_n), ns["CORE_SCHEMAS_PATH"_n]};
    nb::object contrib_schemas = call{cached_method(self, "_load_contrib_schemas"_n)};
    nb::object user_schemas =
        call{cached_method(self, "_load_schemas"_n), cached_attribute(self, "schemas_root_path"_n)};
    nb::object enriched = call{enrich, kw<"type_schemas">(type_schemas), kw<"core_schemas">(core_schemas),
                               kw<"contrib_schemas">(contrib_schemas), kw<"user_schemas">(user_schemas)};
    // enrich_configs must give exactly four items; only the fourth, the enriched application
    // schemas, is kept, and it must be a list.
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

    ClassBuilder(ns, "BaseClassSchemaLoader", {ns["ABC"_n]})
        .doc("Source of the application's class schemas.")
        .def({.name = "iter_app_schemas",
              .params = {self()},
              .returns = "Iterator[ClassSchema]",
              .doc = "Yield the application's class schemas.",
              .body = [](Args &) { return nb::none(); }},
             ns["abstractmethod"_n])
        .build();

    ClassBuilder(ns, "JsonClassSchemaLoader", {ns["EnrichSchemasMixin"_n], ns["BaseClassSchemaLoader"_n]})
        .doc("Loads the application's JSON class schemas and enriches them with the framework's own.")
        .def({.name = "__init__",
              .params = {self(), arg("schemas_root_path", "Path"),
                         arg("module_type", "ModuleTypes", cached_attribute(ns["ModuleTypes"_n], "APP"_n))},
              .returns = "None",
              .body = [](Args &a) {
                  set_attribute(a[0], "schemas_root_path"_n, a[1]);
                  set_attribute(a[0], "module_type"_n, a[2]);
                  return nb::none();
              }})
        .def({.name = "iter_app_schemas",
              .params = {self()},
              .returns = "Iterator[ClassSchema]",
              .doc = "Yield the enriched application schemas; everything is read at the first item.",
              .body = [ns](Args &a) {
                  // Slots: the loader, then the iterator over the enriched schemas once the first item is asked for.
                  return make_generator([ns](GeneratorState &state) -> std::optional<nb::object> {
                      nb::object self = state.slot(0);
                      // Slot 1 stays None until the first item is asked for; at that point, all
                      // four schema sets are loaded and enriched in one call.
                      if (state.slot(1).is_none())
                          state.set_slot(1, nb::iter(call{cached_method(self, "_enriched_user_schemas"_n)}));
                      nb::object schemas = state.slot(1);
                      // PyIter_Next gives null both at the end and on error, so the error
                      // indicator tells the two apart, and only a clean end stops the generator.
                      nb::object schema = nb::steal(PyIter_Next(schemas.ptr()));
                      if (!schema.is_valid()) {
                          if (PyErr_Occurred())
                              rethrow_python_error();
                          return std::nullopt;
                      }
                      // module_type is read from the loader for each item, so every schema gets
                      // the loader's current module type.
                      return call{ns["ClassSchema"_n], kw<"object_schema">(schema),
                                  kw<"type">(cached_attribute(self, "module_type"_n))};
                  }, {nb::borrow(a[0]), nb::none()}, a);
              },
              .is_generator = true})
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
                         // to_list gathers what load_schemas_from_path gives into a list, which
                         // the callers iterate or pass to enrich_configs.
                         return to_list(
                             call{cached_method(ns["BuildSchemasManager"_n], "load_schemas_from_path"_n), a[0]});
                     }})
        .def({.name = "_load_contrib_schemas",
              .params = {self()},
              .returns = "list[ObjectSchema]",
              .doc = "Return the class schemas of every configured contrib, in configuration order.",
              .body = [ns](Args &a) { return load_contrib_schemas(ns, a[0]); }})
        .build();
}
