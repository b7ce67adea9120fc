/* runtime/src/binding.cpp: binding a call's arguments to declared parameters */
#include "binding.h"
#include <kerlox_rt/calls.h>
#include <cstdarg>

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

namespace {

/// Set the binding error that `report` raises; a failure to build its text is set in its place.
template <class Report> bool failed(Report report) {
    try {
        report();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
    }
    return false;
}

nb::object formatted(const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyObject *text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!text)
        rethrow_python_error();
    return nb::steal(text);
}

/// The names as the interpreter lists missing arguments: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
nb::object listed(const std::vector<nb::object> &names) {
    size_t count = names.size();
    if (count == 1)
        return names[0];
    nb::object last_two = formatted(count == 2 ? "%U and %U" : ", %U, and %U", names[count - 2].ptr(),
                                    names[count - 1].ptr());
    if (count == 2)
        return last_two;
    nb::list first;
    for (size_t i = 0; i + 2 < count; ++i)
        first.append(names[i]);
    nb::object joined = call{cached_method(nb::str(", "), "join"_n), first};
    return formatted("%U%U", joined.ptr(), last_two.ptr());
}

} // namespace

/// The name the texts show: the interpreter's, the function's qualified name as it is now (it is writable,
/// and only a text serves); the bounds wording's, the function's own name.
nb::object Binder::shown_name(nb::handle function) const {
    if (!bounds()) {
        nb::object qualname = cached_attribute(function, "__qualname__"_n, OnFailure::nothing);
        if (qualname.is_valid() && PyUnicode_Check(qualname.ptr()))
            return qualname;
    }
    return nb::str(definition_.name.c_str());
}

void Binder::count_error(bool too_many, Py_ssize_t given) const {
    bool exact = required_ == positional_;
    Py_ssize_t bound = (exact || too_many) ? positional_ : required_;
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", definition_.name.c_str(),
          exact ? "exactly" : (too_many ? "at most" : "at least"), bound, bound == 1 ? "" : "s", given);
}

void Binder::keyword_error(PyObject *keyword, Py_ssize_t index, nb::handle function) const {
    const char *format = index == not_text ? (bounds() ? "%.200U() keywords must be strings"
                                                       : "%U() keywords must be strings")
                         : index == unknown ? "%U() got an unexpected keyword argument '%U'"
                         : bounds()         ? "%U() got multiple values for keyword argument '%U'"
                                            : "%U() got multiple values for argument '%U'";
    raise(PyExc_TypeError, format, shown_name(function).ptr(), keyword);
}

/// Too many positional arguments, in the interpreter's words: the keyword-only arguments given count too.
void Binder::too_many_error(Py_ssize_t given, const nb::handle *values, nb::handle function) const {
    Py_ssize_t keyword_only = 0;
    for (size_t i = (size_t) positional_; i < names_.size(); ++i)
        keyword_only += values[i].is_valid();
    bool with_defaults = required_ < positional_;
    nb::object takes = with_defaults ? formatted("from %zd to %zd", required_, positional_)
                                     : formatted("%zd", positional_);
    nb::object also = keyword_only ? formatted(" positional argument%s (and %zd keyword-only argument%s)",
                                               given != 1 ? "s" : "", keyword_only, keyword_only != 1 ? "s" : "")
                                   : nb::str("");
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", shown_name(function).ptr(),
          takes.ptr(), with_defaults || positional_ != 1 ? "s" : "", given, also.ptr(),
          given == 1 && !keyword_only ? "was" : "were");
}

/// The parameters left without a value: the bounds wording tells the first; the interpreter lists the
/// positional ones, or else the keyword-only ones.
void Binder::missing_error(const nb::handle *values, nb::handle function) const {
    const std::vector<Param> &params = definition_.params;
    if (bounds()) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (values[i].is_valid())
                continue;
            if (params[i].kind == Param::positional)
                count_error(false, (Py_ssize_t) i);
            else
                raise(PyExc_TypeError, "%s() needs keyword-only argument %U", definition_.name.c_str(),
                      names_[i].ptr());
        }
    }
    for (Param::Kind kind : {Param::positional, Param::keyword_only}) {
        std::vector<nb::object> missing;
        for (size_t i = 0; i < names_.size(); ++i)
            if (!values[i].is_valid() && params[i].kind == kind)
                missing.push_back(nb::repr(names_[i]));
        if (missing.empty())
            continue;
        raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", shown_name(function).ptr(),
              (Py_ssize_t) missing.size(), kind == Param::positional ? "positional" : "keyword-only",
              missing.size() == 1 ? "" : "s", listed(missing).ptr());
    }
}

Py_ssize_t Binder::index_of(PyObject *keyword) const {
    // Keywords of compiled calls are interned, like the parameter names: identity settles most of them.
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i].ptr() == keyword)
            return (Py_ssize_t) i;
    if (!PyUnicode_Check(keyword))
        return not_text;
    for (size_t i = 0; i < names_.size(); ++i)
        if (PyUnicode_Compare(keyword, names_[i].ptr()) == 0)
            return (Py_ssize_t) i;
    return unknown;
}

bool Binder::bind(PyObject *const *args, size_t nargsf, PyObject *keyword_names, nb::handle *values,
                  nb::handle function) const {
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    Py_ssize_t by_position = given;
    if (given > positional_) {
        // The interpreter tells a wrong keyword before too many positional arguments.
        if (bounds())
            return failed([&] { count_error(true, given); });
        by_position = positional_;
    }
    for (Py_ssize_t i = 0; i < by_position; ++i)
        values[i] = args[i];

    Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(keyword_names, k);
        Py_ssize_t index = index_of(keyword);
        if (index < 0 || values[index].is_valid())
            return failed([&] { keyword_error(keyword, index, function); });
        values[index] = args[given + k];
    }
    if (given > positional_)
        return failed([&] { too_many_error(given, values, function); });

    bool missing = false;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (values[i].is_valid())
            continue;
        const Param &p = definition_.params[i];
        if (p.default_value.is_valid())
            values[i] = p.default_value;
        else
            missing = true;
    }
    if (missing)
        return failed([&] { missing_error(values, function); });
    return true;
}

} // namespace kx
