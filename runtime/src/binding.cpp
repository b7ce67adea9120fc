/* runtime/src/binding.cpp: binding call arguments to declared parameters */
#include <kerlox_rt/function.h>

namespace kx {

namespace {

struct Shape {
    Py_ssize_t positional = 0;  // parameters that can be given by position
    Py_ssize_t required = 0;    // positional parameters without a default
};

Shape shape_of(const FunctionSpec &definition) {
    Shape s;
    for (const Param &p : definition.params)
        if (p.kind == Param::positional) {
            ++s.positional;
            if (!p.default_value.is_valid())
                ++s.required;
        }
    return s;
}

[[noreturn]] void raise_count(const FunctionSpec &definition, const Shape &s, bool too_many, Py_ssize_t given) {
    bool exact = s.required == s.positional;
    Py_ssize_t bound = (exact || too_many) ? s.positional : s.required;
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          definition.name.c_str(), exact ? "exactly" : (too_many ? "at most" : "at least"), bound,
          bound == 1 ? "" : "s", given);
}

} // namespace

Args bind_arguments(const FunctionSpec &definition, PyObject *args, PyObject *kwargs) {
    const Shape s = shape_of(definition);
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > s.positional)
        raise_count(definition, s, true, given);

    Args values(definition.params.size());
    for (Py_ssize_t i = 0; i < given; ++i)
        values[i] = nb::borrow(PyTuple_GET_ITEM(args, i));

    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key))
                raise(PyExc_TypeError, "%.200s() keywords must be strings", definition.name.c_str());
            size_t index = 0;
            while (index < definition.params.size() &&
                   PyUnicode_CompareWithASCIIString(key, definition.params[index].name.c_str()) != 0)
                ++index;
            if (index == definition.params.size())
                raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", definition.name.c_str(), key);
            if (values[index].is_valid())
                raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                      definition.name.c_str(), key);
            values[index] = nb::borrow(value);
        }
    }

    for (size_t i = 0; i < definition.params.size(); ++i) {
        if (values[i].is_valid())
            continue;
        const Param &p = definition.params[i];
        if (p.default_value.is_valid())
            values[i] = p.default_value;
        else if (p.kind == Param::positional)
            raise_count(definition, s, false, (Py_ssize_t) i);
        else
            raise(PyExc_TypeError, "%s() needs keyword-only argument %U", definition.name.c_str(),
                  nb::str(p.name.c_str()).ptr());
    }
    return values;
}

} // namespace kx
