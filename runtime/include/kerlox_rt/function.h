/* kerlox_rt/function.h: the callable type of the system's functions and methods */
#pragma once
#include <functional>
#include <source_location>
#include <string>
#include <vector>
#include "errors.h"
#include "namespace.h"

namespace kx {

/// One declared parameter; a null `default_value` makes it required.
struct Param {
    enum Kind { positional, keyword_only };
    std::string name;
    std::string annotation;     // annotation text; empty: not annotated
    nb::object default_value;
    Kind kind = positional;
};

inline Param self() { return {"self", {}, {}, Param::positional}; }
inline Param cls() { return {"cls", {}, {}, Param::positional}; }
inline Param arg(std::string name, std::string annotation = {}) {
    return {std::move(name), std::move(annotation), {}, Param::positional};
}
inline Param arg(std::string name, std::string annotation, nb::object default_value) {
    return {std::move(name), std::move(annotation), std::move(default_value), Param::positional};
}
inline Param kwonly(std::string name, std::string annotation, nb::object default_value = {}) {
    return {std::move(name), std::move(annotation), std::move(default_value), Param::keyword_only};
}

/// Bound argument values, in parameter order. They are borrowed, as a Python frame's arguments are from the
/// call: the caller holds what it passed and the function its defaults for as long as the call lasts.
class Args {
public:
    Args(const nb::handle *values, size_t count, nb::handle function = {})
        : values_(values), count_(count), function_(function) {}
    /// The function called: a coroutine it makes keeps it, and with it what the function's body refers to.
    nb::handle function() const { return function_; }
    nb::handle operator[](size_t i) const { return values_[i]; }
    nb::handle back() const { return values_[count_ - 1]; }
    size_t size() const { return count_; }
    const nb::handle *begin() const { return values_; }
    const nb::handle *end() const { return values_ + count_; }

private:
    const nb::handle *values_;
    size_t count_;
    nb::handle function_;
};
using Body = std::function<nb::object(Args &)>;

/// How a call that does not bind is told.
enum class ArgumentErrors {
    /// As the interpreter tells it for a Python function of the same qualified name:
    /// "C.f() takes from 1 to 3 positional arguments but 5 were given".
    interpreter,
    /// By the bound passed, under the function's own name: "f() takes at most 3 positional arguments (5 given)".
    bounds,
};

struct FunctionSpec {
    std::string name;
    std::vector<Param> params;
    std::string returns;        // return annotation text; empty: not annotated
    std::string doc;            // empty: no docstring
    Body body;
    bool is_abstract = false;
    /// Its calls return a coroutine, or a generator: its code object carries the flag that inspect and asyncio
    /// read, and the objects it makes take its names, code and globals.
    bool is_coroutine = false;
    bool is_generator = false;
    /// The objects the body refers to (by borrowed handles): the function owns them and reports them to the
    /// cycle collector, as a Python function reports its closure cells.
    std::vector<nb::object> closure = {};
    ArgumentErrors argument_errors = ArgumentErrors::interpreter;
    /// Where the function is defined: a traceback through its body names this place.
    Site where = Site::current();
};

/// Create a function object of the module `ns` that binds as a method, introspects and fails like a Python
/// function. It holds the module's globals and builtins, where the collector sees them: its body reaches them
/// through `ns`, which owns neither.
KX_API nb::object make_function(FunctionSpec definition, const Namespace &ns, const std::string &qualname);


} // namespace kx
