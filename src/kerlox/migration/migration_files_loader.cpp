/* kerlox.migration.migration_files_loader: lists one module's migration files in number order */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

/// Whether `suffix.lower() == ".py"`. A plain ASCII text is tested in place (no lowered copy per file);
/// anything else is lowered by its own method.
bool is_script_suffix(nb::handle suffix) {
    PyObject *text = suffix.ptr();
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
        const Py_UCS1 *c = PyUnicode_1BYTE_DATA(text);
        // Setting bit 0x20 lower-cases an ASCII letter; the dot is compared as it is.
        return PyUnicode_GET_LENGTH(text) == 3 && c[0] == '.' && (c[1] | 0x20) == 'p' && (c[2] | 0x20) == 'y';
    }
    return !compare(call{cached_method(suffix, "lower"_n)}, ".py"_n, Py_NE);
}

/// The number of a migration file, as `int(entry.stem.split("_", 1)[0])` gives it.
nb::object migration_number(nb::handle entry) {
    nb::object stem = cached_attribute(entry, "stem"_n), prefix;
    if (PyUnicode_CheckExact(stem.ptr())) {
        // The piece before the first underscore, without the list the split would make.
        Py_ssize_t end = PyUnicode_FindChar(stem.ptr(), '_', 0, PyUnicode_GET_LENGTH(stem.ptr()), 1);
        if (end == -2)
            rethrow_python_error();
        prefix = end < 0 ? stem : nb::steal(PyUnicode_Substring(stem.ptr(), 0, end));
        if (!prefix.is_valid())
            rethrow_python_error();
    } else {
        prefix = item(call{cached_method(stem, "split"_n), "_"_n, nb::int_(1)}, nb::int_(0));
    }
    PyObject *number = PyNumber_Long(prefix.ptr());
    if (!number)
        rethrow_python_error();
    return nb::steal(number);
}

/// `records.append(record)`; the list the constructor made is appended to without a method lookup.
void add_record(nb::handle records, nb::handle record) {
    if (PyList_CheckExact(records.ptr()))
        append(records, record);
    else
        call{cached_method(records, "append"_n), record};
}

nb::object load_migration_files(const Namespace &ns, nb::handle self) {
    nb::object directory = cached_attribute(self, "_migrations_path"_n);
    if (!truthy(call{cached_method(directory, "exists"_n)}))
        return nb::none();
    for (nb::handle entry : each(call{cached_method(directory, "iterdir"_n)})) {
        if (!truthy(call{cached_method(entry, "is_file"_n)}))
            continue;
        if (!is_script_suffix(cached_attribute(entry, "suffix"_n)))
            continue;
        // The list, then the record's parts, read per file as `self._migrations_files.append(...)` reads them.
        nb::object records = cached_attribute(self, "_migrations_files"_n);
        add_record(records, call{ns["MigrationFile"_n], kw<"path">(entry),
                                 kw<"type">(cached_attribute(self, "_module_type"_n)),
                                 kw<"module">(cached_attribute(self, "_module_name"_n)),
                                 kw<"number">(migration_number(entry))});
    }
    // Stable: records with equal numbers keep their listing order.
    sort_by_attribute(cached_attribute(self, "_migrations_files"_n), "number"_n);
    return nb::none();
}

/// The last record's number, or -1 when there is none; an empty list is told by its size.
nb::object last_number(nb::handle self) {
    nb::object records = cached_attribute(self, "_migrations_files"_n), number;
    if (PyList_CheckExact(records.ptr())) {
        Py_ssize_t size = PyList_GET_SIZE(records.ptr());
        number = size ? cached_attribute(nb::borrow(PyList_GET_ITEM(records.ptr(), size - 1)), "number"_n)
                      : nb::int_(-1);
    } else {
        try {
            number = cached_attribute(item(records, nb::int_(-1)), "number"_n);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_IndexError))
                throw;
            number = nb::int_(-1);
        }
    }
    return check_result(number, &PyLong_Type, "int");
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
                  nb::handle self = a[0];
                  set_attribute(self, "_migrations_path"_n, a[1]);
                  set_attribute(self, "_module_type"_n, a[2]);
                  set_attribute(self, "_module_name"_n, a[3]);
                  set_attribute(self, "_migrations_files"_n, nb::list());
                  call{cached_method(self, "_load_migration_files"_n)};
                  return nb::none();
              }})
        .def_property({.name = "has_initial_migration",
                       .params = {self()},
                       .returns = "bool",
                       .doc = "Whether the module has its initial migration (number 0).",
                       .body = [](Args &a) {
                           for (nb::handle migration : each(cached_attribute(a[0], "_migrations_files"_n)))
                               if (truthy(cached_attribute(migration, "is_initial"_n)))
                                   return nb::object(nb::bool_(true));
                           return nb::object(nb::bool_(false));
                       }})
        .def_property({.name = "last_migration_number",
                       .params = {self()},
                       .returns = "int",
                       .doc = "The highest migration number, or -1 when there is no migration.",
                       .body = [](Args &a) { return last_number(a[0]); }})
        .def({.name = "__iter__",
              .params = {self()},
              .returns = "Iterator[MigrationFile]",
              .body = [](Args &a) { return nb::object(nb::iter(cached_attribute(a[0], "_migrations_files"_n))); }})
        .def({.name = "_load_migration_files",
              .params = {self()},
              .returns = "None",
              .doc = "Scan the migration directory once and keep its migration files sorted by number.",
              .body = [ns](Args &a) { return load_migration_files(ns, a[0]); }})
        .build();
}
