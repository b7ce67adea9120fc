/* runtime/src/binding.h: binding a call's arguments to declared parameters (inside the runtime) */
#pragma once
#include <kerlox_rt/function.h>
#include <kerlox_rt/names.h>

namespace kx {

/// A function's parameters, prepared once: names interned, counts known.
class Binder {
public:
    explicit Binder(const FunctionSpec &definition);
    /// Fill `values` (one slot per parameter) from a vectorcall's arguments; on a binding error set the
    /// interpreter's text and return false.
    bool bind(PyObject *const *args, size_t nargsf, PyObject *keyword_names, nb::handle *values) const;
    size_t size() const { return names_.size(); }
    /// Whether every parameter can be given by position (none is keyword-only).
    bool all_positional() const { return positional_ == (Py_ssize_t) names_.size(); }

private:
    Py_ssize_t index_of(PyObject *keyword) const;
    void count_error(bool too_many, Py_ssize_t given) const;

    const FunctionSpec &definition_;
    std::vector<nb::object> names_;  // interned
    Py_ssize_t positional_ = 0;      // parameters that can be given by position
    Py_ssize_t required_ = 0;        // positional parameters without a default
};

} // namespace kx
