/* kerlox.migration.migration_files_loader: lists one module's migration files in number order */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// The number of a migration file: the integer before the first underscore of its stem.
nb::object migration_number(nb::handle entry) {
    nb::object prefix = entry.attr("stem").attr("split")("_", 1)[0];
    PyObject *number = PyNumber_Long(prefix.ptr());
    if (!number)
        rethrow_python_error();
    return nb::steal(number);
}

} // namespace

KX_MODULE(migration_files_loader, m) {
    Namespace ns(m);
    ns.import_from("collections.abc", {"Iterator"});
    ns.import_from("pathlib", {"Path"});
    ns.import_from("kerlox.migration.migration_records", {"MigrationFile", "ModuleTypes"});

    ClassBuilder(ns, "MigrationFilesLoader")
        .doc("Lists the migration files of one module's migration directory in number order.")
        .def({.name = "__init__",
              .params = {self(), arg("migrations_dir", "Path"), arg("module_type", "ModuleTypes"),
                         arg("module_name", "str | None", nb::none())},
              .returns = "None",
              .body = [](Args &a) {
                  nb::object self = a[0];
                  self.attr("_migrations_path") = a[1];
                  self.attr("_module_type") = a[2];
                  self.attr("_module_name") = a[3];
                  self.attr("_migrations_files") = nb::list();
                  self.attr("_load_migration_files")();
                  return nb::none();
              }})
        .def_property({.name = "has_initial_migration",
                       .params = {self()},
                       .returns = "bool",
                       .doc = "Whether the module has its initial migration (number 0).",
                       .body = [](Args &a) {
                           for (nb::handle migration : a[0].attr("_migrations_files"))
                               if (truthy(migration.attr("is_initial")))
                                   return nb::object(nb::bool_(true));
                           return nb::object(nb::bool_(false));
                       }})
        .def_property({.name = "last_migration_number",
                       .params = {self()},
                       .returns = "int",
                       .doc = "The highest migration number, or -1 when there is no migration.",
                       .body = [](Args &a) {
                           nb::object files = a[0].attr("_migrations_files");
                           nb::object number;
                           try {
                               number = files[-1].attr("number");
                           } catch (nb::python_error &e) {
                               if (!e.matches(PyExc_IndexError))
                                   throw;
                               number = nb::int_(-1);
                           }
                           return check_result(number, &PyLong_Type, "int");
                       }})
        .def({.name = "__iter__",
              .params = {self()},
              .returns = "Iterator[MigrationFile]",
              .body = [](Args &a) { return nb::object(nb::iter(a[0].attr("_migrations_files"))); }})
        .def({.name = "_load_migration_files",
              .params = {self()},
              .returns = "None",
              .doc = "Scan the migration directory once and keep its migration files sorted by number.",
              .body = [ns](Args &a) {
                  nb::object self = a[0], directory = self.attr("_migrations_path");
                  if (!truthy(directory.attr("exists")()))
                      return nb::none();
                  nb::object files = self.attr("_migrations_files");
                  for (nb::handle entry : directory.attr("iterdir")()) {
                      if (!truthy(entry.attr("is_file")()))
                          continue;
                      if (!entry.attr("suffix").attr("lower")().equal(nb::str(".py")))
                          continue;
                      files.attr("append")(ns["MigrationFile"](
                          nb::arg("path") = entry, nb::arg("type") = self.attr("_module_type"),
                          nb::arg("module") = self.attr("_module_name"),
                          nb::arg("number") = migration_number(entry)));
                  }
                  sort_by_attribute(files, "number");
                  return nb::none();
              }})
        .build();
}
