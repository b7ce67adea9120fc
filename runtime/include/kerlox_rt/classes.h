/* kerlox_rt/classes.h: building interpreter classes as a class statement does */
#pragma once
#include <cstdint>
#include <utility>
#include "function.h"
#include "names.h"

namespace kx {

/// `from <module> import <name>`, made at the moment of the call.
KX_API nb::object import_name(const char *module, const char *name);

/// Where a global name was last found: valid while neither the module's globals nor the builtins have
/// changed since (dictionaries carry a version tag that every change renews).
struct GlobalCache {
    PyObject *globals = nullptr;
    uint64_t globals_tag = 0;
    PyObject *builtins = nullptr;  // set when the name was found among the builtins
    uint64_t builtins_tag = 0;
    PyObject *value = nullptr;     // borrowed from the dictionary that holds it
};

/// A global whose name is known at run time only (a twin's service, say), with its own cache.
struct Global {
    const char *text;
    mutable PyObject *name = nullptr;
    mutable GlobalCache cache = {};
};

/// A module's global namespace: names are looked up at each use, so patches win.
class KX_API Namespace {
public:
    /// Also attaches the runtime to nanobind's state for the module's domain.
    explicit Namespace(nb::handle module);
    /// The global `L`, then the builtin; the lookup is cached per name and checked against the version tags.
    template <Literal L> nb::object operator[](Name<L>) const {
        static GlobalCache cache;
        // A module global found before, its module unchanged since: the common case, decided here.
        if (cache.globals == globals_ && !cache.builtins &&
            cache.globals_tag == ((PyDictObject *) globals_)->ma_version_tag)
            return nb::borrow(cache.value);
        return lookup(Name<L>::ptr(), cache);
    }
    nb::object operator[](const Global &global) const;
    /// An uncached lookup, for start-up and names made at run time.
    nb::object operator[](const char *name) const;
    nb::object lookup(PyObject *name, GlobalCache &cache) const;
    nb::handle module() const { return module_; }
    nb::object name() const { return module_.attr("__name__"); }
    /// `from <source> import <names...>` into this namespace, in order.
    void import_from(const char *source, std::initializer_list<const char *> names) const;
    /// `import <source>` (bound under its own name).
    void import(const char *source) const;
private:
    nb::object module_;
    PyObject *globals_;  // the module's dictionary, alive with the module
};

/// Collects a class body, then calls the metaclass with the namespace (types.new_class).
class KX_API ClassBuilder {
public:
    ClassBuilder(const Namespace &ns, std::string name, std::vector<nb::object> bases = {});
    ClassBuilder &doc(std::string text);
    /// A class keyword, such as `metaclass`.
    ClassBuilder &keyword(const char *name, nb::object value);
    ClassBuilder &annotate(std::string field, std::string text);
    ClassBuilder &attr(std::string name, nb::object value);
    ClassBuilder &def(FunctionSpec definition);
    /// A method wrapped by a decorator, as `@decorator` above a `def` does.
    ClassBuilder &def(FunctionSpec definition, nb::handle decorator);
    ClassBuilder &def_static(FunctionSpec definition);
    ClassBuilder &def_class(FunctionSpec definition);
    ClassBuilder &def_property(FunctionSpec getter);
    /// Decorators in source order (top first); they are applied bottom-up.
    ClassBuilder &decorate(nb::object decorator);
    /// Create the class and bind it in the module under its name.
    nb::object build();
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
