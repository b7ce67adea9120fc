/* kerlox_rt/classes.h: building interpreter classes as a class statement does */
#pragma once
#include <utility>
#include "function.h"
#include "namespace.h"

namespace kx {

/// Collects a class body, then calls the metaclass with the namespace (types.new_class).
class ClassBuilder {
public:
    KX_API ClassBuilder(const Namespace &ns, std::string name, std::vector<nb::object> bases = {});
    KX_API ClassBuilder &doc(std::string text);
    /// A class keyword, such as `metaclass`.
    KX_API ClassBuilder &keyword(const char *name, nb::object value);
    KX_API ClassBuilder &annotate(std::string field, std::string text);
    KX_API ClassBuilder &attr(std::string name, nb::object value);
    KX_API ClassBuilder &def(FunctionSpec definition);
    /// A method wrapped by a decorator, as `@decorator` above a `def` does.
    KX_API ClassBuilder &def(FunctionSpec definition, nb::handle decorator);
    KX_API ClassBuilder &def_static(FunctionSpec definition);
    KX_API ClassBuilder &def_class(FunctionSpec definition);
    KX_API ClassBuilder &def_property(FunctionSpec getter);
    /// Decorators in source order (top first); they are applied bottom-up.
    KX_API ClassBuilder &decorate(nb::object decorator);
    /// Create the class and bind it in the module under its name.
    KX_API nb::object build();
private:
    nb::object method(FunctionSpec definition);
    const Namespace &ns_;
    std::string name_;
    std::vector<nb::object> bases_;
    std::string doc_;
    std::vector<std::pair<std::string, std::string>> annotations_;
    std::vector<std::pair<std::string, nb::object>> attrs_;
    std::vector<nb::object> decorators_;
    nb::dict keywords_;
};

/// One record field: name, annotation text and an optional default.
struct Field {
    std::string name;
    std::string annotation;
    nb::object default_value = {};
};

/// A plain record: the module's `dataclass` applied without arguments to the annotated fields.
KX_API ClassBuilder record(const Namespace &ns, std::string name, std::vector<Field> fields);

/// A text enumeration with bases (str, Enum), members in declaration order.
KX_API nb::object text_enum(const Namespace &ns, std::string name,
                     std::vector<std::pair<std::string, std::string>> members);

} // namespace kx
