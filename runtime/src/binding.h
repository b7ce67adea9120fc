/* runtime/src/binding.h: binding a call's arguments to declared parameters (inside the runtime) */
#pragma once
#include <kerlox_rt/function.h>
#include <kerlox_rt/names.h>

namespace kx {

/// A function's parameters, prepared once: names interned, counts known.
class Binder {
public:
    explicit Binder(const FunctionSpec &definition);
    /// Fill `values` (one slot per parameter) from a vectorcall's arguments to `function`; on a binding error
    /// set the text of the function's wording and return false.
    bool bind(PyObject *const *args, size_t nargsf, PyObject *keyword_names, nb::handle *values,
              nb::handle function) const;
    size_t size() const { return names_.size(); }
    /// Whether every parameter can be given by position (none is keyword-only).
    bool all_positional() const { return positional_ == (Py_ssize_t) names_.size(); }

private:
    static constexpr Py_ssize_t unknown = -1, not_text = -2;
    /// The parameter a keyword names, `unknown` when none does, `not_text` when it is not a text.
    Py_ssize_t index_of(PyObject *keyword) const;
    bool bounds() const { return definition_.argument_errors == ArgumentErrors::bounds; }
    // The error texts, set on the error path only.
    nb::object shown_name(nb::handle function) const;
    void count_error(bool too_many, Py_ssize_t given) const;
    void keyword_error(PyObject *keyword, Py_ssize_t index, nb::handle function) const;
    void too_many_error(Py_ssize_t given, const nb::handle *values, nb::handle function) const;
    void missing_error(const nb::handle *values, nb::handle function) const;

    const FunctionSpec &definition_;
    std::vector<nb::object> names_;  // interned
    Py_ssize_t positional_ = 0;      // parameters that can be given by position
    Py_ssize_t required_ = 0;        // positional parameters without a default
};

} // namespace kx
