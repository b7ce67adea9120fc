/* kerlox_rt/namespace.h: a module's globals and builtins, looked up at each use, and its imports */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include "interpreter.h"
#include "names.h"

namespace kx {

/// Where a global name was last found: valid while neither the module's globals nor its builtins have
/// changed since (dictionaries carry a version tag that every change renews).
struct GlobalCache {
    PyObject *globals = nullptr;
    uint64_t globals_tag = 0;
    PyObject *builtins = nullptr;  // set when the name was found among these builtins
    uint64_t builtins_tag = 0;
    PyObject *value = nullptr;     // borrowed from the dictionary that holds it
};

/// A global whose name is known at run time only (a twin's service, say), with its own cache.
struct Global {
    const char *text;                  // a text: a Global is made with its twin, before any Python object
    mutable PyObject *name = nullptr;  // interned at its first lookup, and kept for the process
    mutable GlobalCache cache = {};
};

/// A module's global namespace: names are looked up at each use, so patches win. Its builtins are the
/// module's own (its `__builtins__`), never those of whatever frame calls into the module.
///
/// It owns nothing: it points at the module's globals and builtins, which the module's functions hold where the
/// collector sees them, as a Python function holds its `__globals__`. A body that keeps a copy is made by such a
/// function and runs while it lives (a coroutine or generator keeps the function that made it), so a dropped
/// module is freed as a Python module is.
class Namespace {
public:
    /// Also attaches the runtime to nanobind's state for the module's domain, and starts the runtime.
    KX_API explicit Namespace(nb::handle module);
    /// The global `L`, then the builtin; the lookup is cached per name and checked against the version tags.
    template <Literal L> nb::object operator[](Name<L>) const {
        static GlobalCache cache;
        // A module global found before, its module unchanged since: the common case, decided here.
        if (cache.globals == globals_ && !cache.builtins &&
            cache.globals_tag == interpreter::dict_version(globals_))
            return nb::borrow(cache.value);
        return lookup(Name<L>::ptr(), cache);
    }
    KX_API nb::object operator[](const Global &global) const;
    /// A Global made for the lookup would be dropped with its cache, and interned again, at every use: refused.
    template <class G>
        requires std::is_same_v<G, Global>
    void operator[](const G &&) const {
        static_assert(!sizeof(G), "a Global made for one lookup learns nothing: use ns[\"x\"_n] or a twin's field");
    }
    /// An uncached lookup, for start-up and names made at run time.
    KX_API nb::object operator[](const char *name) const;
    /// The module's dictionary, and the dictionary of its builtins.
    nb::handle globals() const { return globals_; }
    nb::handle builtins() const { return builtins_; }
    /// The module's `__name__`, as a function defined now takes it for its `__module__`.
    KX_API nb::object name() const;
    /// `from <source> import <name>` inside a function of the module, made at the call through the module's
    /// `__import__`.
    KX_API nb::object import_name(const char *source, const char *name) const;
    /// `from <source> import <names...>` at the module's top level, in order.
    KX_API void import_from(const char *source, std::initializer_list<const char *> names) const;
    /// `import <source>` at the module's top level (bound under its top package's name).
    KX_API void import(const char *source) const;
    /// `import <source> as <alias>` at the module's top level.
    KX_API void import_as(const char *source, const char *alias) const;
    /// Bind `value` to `name` at the module's top level, as an assignment there does.
    KX_API void bind(const char *name, nb::handle value) const;
private:
    /// The lookup of `name` through its cache: private, so that a cache serves one name only.
    KX_API nb::object lookup(PyObject *name, GlobalCache &cache) const;
    nb::object import_module(nb::handle source, nb::handle from_list, bool top_level) const;
    PyObject *globals_;   // the module's dictionary
    PyObject *builtins_;  // the dictionary of its builtins
};

} // namespace kx
