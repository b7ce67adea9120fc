/* runtime/src/classes.cpp: building interpreter classes as a class statement does */
#include <kerlox_rt/classes.h>
#include <kerlox_rt/calls.h>
#include <kerlox_rt/values.h>

namespace kx {

// Keeps the namespace, the class name and the bases in order; `build` later uses all three, and
// every method's qualified name starts with this name.
ClassBuilder::ClassBuilder(const Namespace &ns, std::string name, std::vector<nb::object> bases)
    : ns_(ns), name_(std::move(name)), bases_(std::move(bases)) {}

ClassBuilder &ClassBuilder::doc(std::string text) {
    doc_ = std::move(text);
    return *this;
}

// A later call with the same keyword replaces the earlier value; `build` passes all of them to
// `types.new_class` as its keyword arguments.
ClassBuilder &ClassBuilder::keyword(const char *name, nb::object value) {
    keywords_[name] = value;
    return *this;
}

// Annotations keep the order of these calls; a repeated field keeps its first place in
// `__annotations__` but takes the last text.
ClassBuilder &ClassBuilder::annotate(std::string field, std::string text) {
    annotations_.emplace_back(std::move(field), std::move(text));
    return *this;
}

ClassBuilder &ClassBuilder::attr(std::string name, nb::object value) {
    attrs_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The qualified name is built before the move, since `definition.name` is no longer usable after
// it; class `Point` and method `norm` give `Point.norm`.
nb::object ClassBuilder::method(FunctionSpec definition) {
    std::string qualname = name_ + "." + definition.name;  // before the definition moves
    return make_function(std::move(definition), ns_, qualname);
}

ClassBuilder &ClassBuilder::def(FunctionSpec definition) {
    std::string name = definition.name;
    return attr(name, method(std::move(definition)));
}

ClassBuilder &ClassBuilder::def(FunctionSpec definition, nb::handle decorator) {
    std::string name = definition.name;
    return attr(name, decorator(method(std::move(definition))));
}

// The type object is called as the decorator, so the stored attribute is `staticmethod(f)`;
// `def_class` and `def_property` do the same with their types.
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

// The body's entries go in this order: `__module__`, `__qualname__`, `__doc__` (only when the text
// is not empty), `__annotations__`, then attributes in the order they were added.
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
    nb::object new_class = ns_.import_name("types", "new_class");
    nb::object cls = new_class(nb::str(name_.c_str()), nb::tuple(bases), keywords_, nb::cpp_function(fill));
    // The last decorator added is applied first, so the first one added ends up outermost, as
    // stacked decorator lines do.
    for (auto it = decorators_.rbegin(); it != decorators_.rend(); ++it)
        cls = (*it)(cls);
    // The namespace is bound after decorating, so it holds the finished class.
    ns_.bind(name_.c_str(), cls);
    return cls;
}

// A default is stored only when it is valid; the builder is returned unbuilt so more can be added
// before `build`.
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

nb::object text_enum(const Namespace &ns, std::string name,
                     std::vector<std::pair<std::string, std::string>> members) {
    ClassBuilder builder(ns, std::move(name), {ns["str"], ns["Enum"]});
    for (auto &[member, value] : members)
        builder.attr(member, nb::str(value.c_str()));
    return builder.build();
}

} // namespace kx
