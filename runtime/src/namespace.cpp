/* runtime/src/namespace.cpp: a module's globals and builtins, looked up at each use, and its imports */
#include <kerlox_rt/namespace.h>
#include <kerlox_rt/calls.h>
#include <cstring>
#include "types.h"

namespace kx {

namespace {

uint64_t version_tag(PyObject *dict) { return interpreter::dict_version(dict); }

/// The builtins of the module's code, taken once, when its namespace is made: its `__builtins__` (a module stands
/// for its dictionary), or else the running builtins, stored there as an import stores them for a module's code.
/// Borrowed: the module's globals hold them, a module's dictionary through the module.
PyObject *module_builtins(PyObject *globals) {
    PyObject *found = PyDict_GetItemWithError(globals, "__builtins__"_n.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred())
            rethrow_python_error();
        found = PyEval_GetBuiltins();
        if (!found || PyDict_SetItem(globals, "__builtins__"_n.ptr(), found) < 0)
            rethrow_python_error();
    }
    PyObject *builtins = PyModule_Check(found) ? PyModule_GetDict(found) : found;
    if (!PyDict_Check(builtins))
        raise(PyExc_TypeError, "a module's __builtins__ must be a dict or a module, not %.200s",
              Py_TYPE(builtins)->tp_name);
    return builtins;
}

} // namespace

Namespace::Namespace(nb::handle module) : globals_(PyModule_GetDict(module.ptr())) {
    // The runtime is a binary of its own: nanobind keeps per-binary state that must be set.
    if (!nb::register_module(module))
        rethrow_python_error();
    builtins_ = module_builtins(globals_);
    start_runtime(*this);
}

nb::object Namespace::lookup(PyObject *name, GlobalCache &cache) const {
    PyObject *builtins = builtins_;
    if (cache.globals == globals_ && cache.globals_tag == version_tag(globals_)) {
        if (!cache.builtins)
            return nb::borrow(cache.value);
        if (cache.builtins == builtins && cache.builtins_tag == version_tag(builtins))
            return nb::borrow(cache.value);
    }
    // Globals first, then builtins, as a name in a function body resolves.
    cache = {};
    PyObject *found = PyDict_GetItemWithError(globals_, name);  // borrowed
    if (!found && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(builtins, name);
        if (found)
            cache.builtins = builtins, cache.builtins_tag = version_tag(builtins);
    }
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        rethrow_python_error();
    }
    cache.globals = globals_;
    cache.globals_tag = version_tag(globals_);
    cache.value = found;
    return nb::borrow(found);
}

nb::object Namespace::operator[](const Global &global) const {
    if (!global.name)
        global.name = intern(global.text);
    return lookup(global.name, global.cache);
}

nb::object Namespace::operator[](const char *name) const {
    GlobalCache uncached;
    return lookup(nb::str(name).ptr(), uncached);
}

nb::object Namespace::name() const {
    PyObject *found = PyDict_GetItemWithError(globals_, "__name__"_n.ptr());  // borrowed, taken at once
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "__name__");
        rethrow_python_error();
    }
    return nb::borrow(found);
}

void Namespace::bind(const char *name, nb::handle value) const {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid() || PyDict_SetItem(globals_, key.ptr(), value.ptr()) < 0)
        rethrow_python_error();
}


namespace {

/// The `__import__` that the interpreter starts with, known by its C function: the statement calls any
/// other one, but takes the direct path for this one.
PyCFunction interpreter_import = nullptr;

PyCFunction find_interpreter_import() {
    PyObject *builtins = PyImport_AddModule("builtins");  // borrowed; no Python code runs
    PyModuleDef *definition = builtins ? PyModule_GetDef(builtins) : nullptr;
    if (!definition)
        rethrow_python_error();
    for (PyMethodDef *method = definition->m_methods; method && method->ml_name; ++method)
        if (std::strcmp(method->ml_name, "__import__") == 0)
            return method->ml_meth;
    raise(PyExc_SystemError, "the builtins define no __import__");
}

bool is_interpreter_import(PyObject *function) {
    if (!interpreter_import)
        interpreter_import = find_interpreter_import();
    return PyCFunction_Check(function) && PyCFunction_GET_FUNCTION(function) == interpreter_import;
}

/// The module's `__spec__._initializing`: true while the module is still being imported; any failure to
/// tell counts as false, as for the interpreter.
bool is_initializing(nb::handle module) {
    nb::object module_spec = cached_attribute(module, "__spec__"_n, OnFailure::nothing);
    nb::object value =
        module_spec.is_valid() ? cached_attribute(module_spec, interpreter::initializing, OnFailure::nothing)
                               : nb::object();
    int initializing = value.is_valid() ? PyObject_IsTrue(value.ptr()) : -1;
    if (initializing < 0)
        PyErr_Clear();
    return initializing > 0;
}

/// The ImportError of `from <module> import <name>` for a name the module lacks, in the interpreter's words;
/// `package_name` is the module's own `__name__` text, or null when it has none.
[[noreturn]] void raise_cannot_import(nb::handle module, nb::handle package_name, nb::handle name) {
    nb::object shown = package_name.is_valid() ? nb::borrow(package_name) : nb::str("<unknown module name>");
    nb::object path = nb::steal(PyModule_GetFilenameObject(module.ptr()));
    nb::object message;
    if (!path.is_valid() || !PyUnicode_Check(path.ptr())) {
        PyErr_Clear();
        path = nb::object();
        message = nb::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    } else {
        const char *format = is_initializing(module) ? "cannot import name %R from partially initialized module %R "
                                                       "(most likely due to a circular import) (%S)"
                                                     : "cannot import name %R from %R (%S)";
        message = nb::steal(PyUnicode_FromFormat(format, name.ptr(), shown.ptr(), path.ptr()));
    }
    if (!message.is_valid())
        rethrow_python_error();
    PyErr_SetImportError(message.ptr(), package_name.ptr(), path.ptr());
    throw nb::python_error();
}

/// `getattr(module, name)` as `from ... import name` takes it: a submodule imported but not bound on its
/// package is found in the modules imported, anything else missing is the statement's ImportError.
nb::object imported_name(nb::handle imported, nb::handle name) {
    if (nb::object value = uncached_attribute(imported, name, OnFailure::nothing_if_missing); value.is_valid())
        return value;
    nb::object package_name = cached_attribute(imported, "__name__"_n, OnFailure::nothing);
    if (!package_name.is_valid())
        package_name = nb::none();
    if (PyUnicode_Check(package_name.ptr())) {
        nb::object full_name = nb::steal(PyUnicode_FromFormat("%U.%U", package_name.ptr(), name.ptr()));
        if (!full_name.is_valid())
            rethrow_python_error();
        PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.ptr());  // borrowed
        if (found)
            return nb::borrow(found);
        if (PyErr_Occurred())
            rethrow_python_error();
    }
    raise_cannot_import(imported, PyUnicode_Check(package_name.ptr()) ? package_name : nb::object(), name);
}

/// The import statement's own steps on the given builtins: their `__import__`, looked up at each import.
/// `globals` may be None, for a module that has none to give.
nb::object import_through(nb::handle builtins, nb::handle globals, nb::handle locals, nb::handle source,
                          nb::handle from_list) {
    PyObject *found = PyDict_GetItemWithError(builtins.ptr(), "__import__"_n.ptr());  // borrowed
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        rethrow_python_error();
    }
    nb::object import = nb::borrow(found);
    if (is_interpreter_import(import.ptr())) {
        PyObject *imported = PyImport_ImportModuleLevelObject(
            source.ptr(), globals.is_none() ? nullptr : globals.ptr(), locals.ptr(), from_list.ptr(), 0);
        if (!imported)
            rethrow_python_error();
        return nb::steal(imported);
    }
    return call{import, source, globals, locals, from_list, nb::int_(0)};
}

} // namespace

nb::object Namespace::import_module(nb::handle source, nb::handle from_list, bool top_level) const {
    // At the top level a module's locals are its globals; inside a function, none are passed.
    nb::handle locals = top_level ? nb::handle(globals_) : nb::handle(Py_None);
    return import_through(builtins_, globals_, locals, source, from_list);
}

nb::object runtime_import(const char *source, const char *name) {
    // The interpreter's C helpers would take the `__import__` of whatever frame calls in.
    PyObject *builtins = PyImport_AddModule("builtins");  // borrowed; no Python code runs
    if (!builtins)
        rethrow_python_error();
    nb::str attribute(name);
    nb::object imported = import_through(nb::borrow(PyModule_GetDict(builtins)), nb::none(), nb::none(),
                                         nb::str(source), nb::make_tuple(attribute));
    return imported_name(imported, attribute);
}

nb::object Namespace::import_name(const char *source, const char *name) const {
    nb::str attribute(name);
    nb::object imported = import_module(nb::str(source), nb::make_tuple(attribute), false);
    return imported_name(imported, attribute);
}

void Namespace::import_from(const char *source, std::initializer_list<const char *> names) const {
    nb::list from_list;
    for (const char *name : names)
        from_list.append(nb::str(name));
    nb::object imported = import_module(nb::str(source), nb::tuple(from_list), true);
    for (nb::handle name : from_list)
        if (PyDict_SetItem(globals_, name.ptr(), imported_name(imported, name).ptr()) < 0)
            rethrow_python_error();
}

void Namespace::import_as(const char *source, const char *alias) const {
    // The import gives the top package; the statement then walks down to the named module.
    nb::object imported = import_module(nb::str(source), nb::none(), true);
    std::string path(source);
    for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
        size_t next = path.find('.', dot + 1);
        nb::str part(path.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1).c_str());
        imported = imported_name(imported, part);
    }
    bind(alias, imported);
}

void Namespace::import(const char *source) const {
    // `import a.b` binds what the import gives, the top package, under the top package's name.
    std::string top(source);
    top = top.substr(0, top.find('.'));
    bind(top.c_str(), import_module(nb::str(source), nb::none(), true));
}

} // namespace kx
