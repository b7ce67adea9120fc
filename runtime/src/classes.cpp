/* runtime/src/classes.cpp: building interpreter classes as a class statement does */
#include <kerlox_rt/classes.h>
#include <kerlox_rt/calls.h>
#include <kerlox_rt/values.h>

namespace kx {

Namespace::Namespace(nb::handle module) : module_(nb::borrow(module)), globals_(PyModule_GetDict(module.ptr())) {
    // The runtime is a binary of its own: nanobind keeps per-binary state that must be set.
    if (!nb::register_module(module))
        rethrow_python_error();
}

namespace {

uint64_t version_tag(PyObject *dict) { return ((PyDictObject *) dict)->ma_version_tag; }

} // namespace

nb::object Namespace::lookup(PyObject *name, GlobalCache &cache) const {
    if (cache.globals == globals_ && cache.globals_tag == version_tag(globals_)) {
        if (!cache.builtins)
            return nb::borrow(cache.value);
        PyObject *builtins = PyEval_GetBuiltins();
        if (cache.builtins == builtins && cache.builtins_tag == version_tag(builtins))
            return nb::borrow(cache.value);
    }
    PyObject *builtins = PyEval_GetBuiltins();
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
    PyObject *found = PyDict_GetItemString(globals_, name);
    if (!found)
        found = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!found)
        raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(found);
}

namespace {

/// The module's `__spec__._initializing`: true while the module is still being imported; any failure to
/// tell counts as false, as for the interpreter.
bool is_initializing(nb::handle module) {
    nb::object module_spec = nb::steal(PyObject_GetAttrString(module.ptr(), "__spec__"));
    nb::object value =
        module_spec.is_valid() ? nb::steal(PyObject_GetAttrString(module_spec.ptr(), "_initializing")) : nb::object();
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

} // namespace

nb::object import_name(const char *module, const char *name) {
    nb::str module_name(module), attribute(name);
    // With a from-list the import gives the module itself and imports `name` when it is a submodule.
    nb::object from_list = nb::make_tuple(attribute);
    nb::object imported =
        nb::steal(PyImport_ImportModuleLevelObject(module_name.ptr(), nullptr, nullptr, from_list.ptr(), 0));
    if (!imported.is_valid())
        rethrow_python_error();
    if (nb::object value = optional_attribute(imported, attribute); value.is_valid())
        return value;
    // A submodule that is imported but not bound on its package, as the statement finds it.
    nb::object package_name = nb::getattr(imported, "__name__", nb::none());
    if (PyUnicode_Check(package_name.ptr())) {
        nb::object full_name = nb::steal(PyUnicode_FromFormat("%U.%U", package_name.ptr(), attribute.ptr()));
        if (!full_name.is_valid())
            rethrow_python_error();
        PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.ptr());  // borrowed
        if (found)
            return nb::borrow(found);
        if (PyErr_Occurred())
            rethrow_python_error();
    }
    raise_cannot_import(imported, PyUnicode_Check(package_name.ptr()) ? package_name : nb::object(), attribute);
}

void Namespace::import_from(const char *source, std::initializer_list<const char *> names) const {
    for (const char *name : names)
        module_.attr(name) = import_name(source, name);
}

void Namespace::import(const char *source) const {
    nb::module_ imported = nb::module_::import_(source);
    // `import a.b` binds the top package, as the statement does.
    std::string top(source);
    top = top.substr(0, top.find('.'));
    module_.attr(top.c_str()) = top == source ? nb::object(imported) : nb::object(nb::module_::import_(top.c_str()));
}

ClassBuilder::ClassBuilder(const Namespace &ns, std::string name, std::vector<nb::object> bases)
    : ns_(ns), name_(std::move(name)), bases_(std::move(bases)) {}

ClassBuilder &ClassBuilder::doc(std::string text) {
    doc_ = std::move(text);
    return *this;
}

ClassBuilder &ClassBuilder::keyword(const char *name, nb::object value) {
    keywords_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::annotate(std::string field, std::string text) {
    annotations_.emplace_back(std::move(field), std::move(text));
    return *this;
}

ClassBuilder &ClassBuilder::attr(std::string name, nb::object value) {
    attrs_.emplace_back(std::move(name), std::move(value));
    return *this;
}

nb::object ClassBuilder::method(FunctionSpec definition) {
    std::string qualname = name_ + "." + definition.name;
    return make_function(std::move(definition), ns_.name(), qualname);
}

ClassBuilder &ClassBuilder::def(FunctionSpec definition) {
    std::string name = definition.name;
    return attr(name, method(std::move(definition)));
}

ClassBuilder &ClassBuilder::def(FunctionSpec definition, nb::handle decorator) {
    std::string name = definition.name;
    return attr(name, decorator(method(std::move(definition))));
}

ClassBuilder &ClassBuilder::def_static(FunctionSpec definition) {
    return def(std::move(definition), reinterpret_cast<PyObject *>(&PyStaticMethod_Type));
}

ClassBuilder &ClassBuilder::def_class(FunctionSpec definition) {
    return def(std::move(definition), reinterpret_cast<PyObject *>(&PyClassMethod_Type));
}

ClassBuilder &ClassBuilder::def_property(FunctionSpec getter) {
    return def(std::move(getter), reinterpret_cast<PyObject *>(&PyProperty_Type));
}

ClassBuilder &ClassBuilder::decorate(nb::object decorator) {
    decorators_.push_back(std::move(decorator));
    return *this;
}

nb::object ClassBuilder::build() {
    nb::dict body;
    body["__module__"] = ns_.name();
    body["__qualname__"] = nb::str(name_.c_str());
    if (!doc_.empty())
        body["__doc__"] = nb::str(doc_.c_str());
    if (!annotations_.empty()) {
        nb::dict notes;
        for (auto &[field, text] : annotations_)
            notes[field.c_str()] = nb::str(text.c_str());
        body["__annotations__"] = notes;
    }
    for (auto &[name, value] : attrs_)
        body[name.c_str()] = value;

    // The metaclass's own namespace (an enumeration's, say) receives the body in order.
    auto fill = [body](nb::object ns) {
        for (auto [key, value] : body)
            ns[key] = value;
    };
    nb::list bases;
    for (auto &base : bases_)
        bases.append(base);
    nb::object cls = nb::module_::import_("types").attr("new_class")(
        nb::str(name_.c_str()), nb::tuple(bases), keywords_, nb::cpp_function(fill));
    for (auto it = decorators_.rbegin(); it != decorators_.rend(); ++it)
        cls = (*it)(cls);
    ns_.module().attr(name_.c_str()) = cls;
    return cls;
}

ClassBuilder record(const Namespace &ns, std::string name, std::vector<Field> fields) {
    ClassBuilder builder(ns, std::move(name));
    for (Field &field : fields) {
        builder.annotate(field.name, field.annotation);
        if (field.default_value.is_valid())
            builder.attr(field.name, field.default_value);
    }
    builder.decorate(ns["dataclass"]);
    return builder;
}

nb::object text_enum(const Namespace &ns, std::string name, std::vector<std::pair<std::string, std::string>> members) {
    ClassBuilder builder(ns, std::move(name), {ns["str"], ns["Enum"]});
    for (auto &[member, value] : members)
        builder.attr(member, nb::str(value.c_str()));
    return builder.build();
}

} // namespace kx
