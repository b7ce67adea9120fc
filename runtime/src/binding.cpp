/* runtime/src/binding.cpp: binding a call's arguments to declared parameters */
#include "binding.h"

namespace kx {

Binder::Binder(const FunctionSpec &definition) : definition_(definition) {
    for (const Param &p : definition.params) {
        names_.push_back(nb::steal(intern(p.name.c_str())));
        if (p.kind == Param::positional) {
            ++positional_;
            if (!p.default_value.is_valid())
                ++required_;
        }
    }
}

void Binder::count_error(bool too_many, Py_ssize_t given) const {
    bool exact = required_ == positional_;
    Py_ssize_t bound = (exact || too_many) ? positional_ : required_;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 definition_.name.c_str(), exact ? "exactly" : (too_many ? "at most" : "at least"), bound,
                 bound == 1 ? "" : "s", given);
}

/// The parameter a keyword names, -1 when none does, -2 with the error set when it is not a text.
Py_ssize_t Binder::index_of(PyObject *keyword) const {
    // Keywords of compiled calls are interned, like the parameter names: identity settles most of them.
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i].ptr() == keyword)
            return (Py_ssize_t) i;
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", definition_.name.c_str());
        return -2;
    }
    for (size_t i = 0; i < names_.size(); ++i)
        if (PyUnicode_Compare(keyword, names_[i].ptr()) == 0)
            return (Py_ssize_t) i;
    return -1;
}

bool Binder::bind(PyObject *const *args, size_t nargsf, PyObject *keyword_names, nb::handle *values) const {
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given > positional_) {
        count_error(true, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i)
        values[i] = args[i];
    // Every parameter given by position: nothing is left to match or to default.
    if (!keyword_names && given == (Py_ssize_t) names_.size())
        return true;
    const char *name = definition_.name.c_str();

    Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(keyword_names, k);
        Py_ssize_t index = index_of(keyword);
        if (index == -2)
            return false;
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
            return false;
        }
        if (values[index].is_valid()) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, keyword);
            return false;
        }
        values[index] = args[given + k];
    }

    for (size_t i = 0; i < names_.size(); ++i) {
        if (values[i].is_valid())
            continue;
        const Param &p = definition_.params[i];
        if (p.default_value.is_valid()) {
            values[i] = p.default_value;
        } else if (p.kind == Param::positional) {
            count_error(false, (Py_ssize_t) i);
            return false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", name, names_[i].ptr());
            return false;
        }
    }
    return true;
}

} // namespace kx
