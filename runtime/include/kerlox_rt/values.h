/* kerlox_rt/values.h: small operations on values with the system's own error texts */
#pragma once
#include <array>
#include <cstring>
#include <vector>
#include "held.h"
#include "interpreter.h"

namespace kx {

namespace detail {

/// `a <op> b` for two ints of one digit or two strs of one type that compares as int or str does (the exact types,
/// or subclasses that define no comparison, such as an enumeration's members), as that comparison decides it,
/// without making its bool: 1 true, 0 false, -1 when it is not such a pair (the comparison protocol decides).
inline int compared_directly(PyObject *a, PyObject *b, int op) {
    PyTypeObject *type = Py_TYPE(a);
    if (type != Py_TYPE(b))
        return -1;
    if (type->tp_richcompare == PyLong_Type.tp_richcompare) {
        long x, y;
        if (!interpreter::small_int_value(a, &x) || !interpreter::small_int_value(b, &y))
            return -1;
        switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_EQ: return x == y;
        case Py_NE: return x != y;
        case Py_GT: return x > y;
        case Py_GE: return x >= y;
        }
        return -1;
    }
    if (type->tp_richcompare == PyUnicode_Type.tp_richcompare && (op == Py_EQ || op == Py_NE)) {
        bool equal = a == b;
        if (!equal) {
            if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b))
                return -1;
            Py_ssize_t length = PyUnicode_GET_LENGTH(a);
            equal = length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
                    std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), length * PyUnicode_KIND(a)) == 0;
        }
        return equal == (op == Py_EQ);
    }
    return -1;
}

KX_API nb::object rich_compare(nb::handle a, nb::handle b, int op, std::source_location where);
KX_API bool truth_of(nb::handle value, std::source_location where);

} // namespace detail

/// The truth of `value`, as `if value:` decides it.
inline bool truthy(nb::handle value, Site where = Site::current()) {
    if (value.ptr() == Py_True)
        return true;
    if (value.ptr() == Py_False || value.ptr() == Py_None)
        return false;
    return detail::truth_of(value, where);
}

/// `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, ...) taken by its truth, as an `if` over the comparison takes it:
/// Py_NE asks `!=` itself (`__ne__`), which a type may answer otherwise than the negation of `==`.
inline bool compare(nb::handle a, nb::handle b, int op, Site where = Site::current()) {
    int direct = detail::compared_directly(a.ptr(), b.ptr(), op);
    if (direct >= 0)
        return direct;
    return truthy(detail::rich_compare(a, b, op, where), where);
}

/// `a <op> b` as the interpreter gives it, not forced to bool (`a == b` may be any object).
inline nb::object compare_value(nb::handle a, nb::handle b, int op, Site where = Site::current()) {
    int direct = detail::compared_directly(a.ptr(), b.ptr(), op);
    if (direct >= 0)
        return nb::borrow(direct ? Py_True : Py_False);
    return detail::rich_compare(a, b, op, where);
}

/// `a is b`: for what the code compares by identity on purpose (an object it made itself and looks for again);
/// the checks take `==` between two objects for an equality written wrongly.
inline bool identical(nb::handle a, nb::handle b) { return a.ptr() == b.ptr(); }

/// A value as an f-string shows it: texts unchanged, anything else by `format(value, "")`.
KX_API nb::str format_text(nb::handle value, Site where = Site::current());

/// `isinstance(obj, cls)`, with the interpreter's own steps; an object whose class is what its `__class__`
/// says (the usual case) is answered from the class alone.
KX_API bool is_instance(nb::handle obj, nb::handle cls, Site where = Site::current());

/// A new list of the items of an iterable (`list(iterable)`).
KX_API nb::object to_list(nb::handle iterable, Site where = Site::current());

/// Fill `values` with exactly `count` values from a tuple, a list or any other iterable.
KX_API void unpack_into(nb::handle value, Held *values, size_t count, std::source_location where);

/// `a, b, ... = value`: exactly `N` values from a tuple, a list or any other iterable, held.
template <size_t N> std::array<Held, N> unpack(nb::handle value, Site where = Site::current()) {
    std::array<Held, N> values;
    unpack_into(value, values.data(), N, where);
    return values;
}

/// Refuse `value` as `**value` in a call refuses it: "argument after ** must be a mapping, not ...".
KX_API void check_keywords_mapping(nb::handle value, Site where = Site::current());

/// `callable(**mapping, **extra)` with no positional argument, with the call syntax's errors: each
/// must be a mapping ("argument after ** must be a mapping, not ..."), keys are texts, none given twice.
KX_API nb::object call_with_keywords(nb::handle callable, nb::handle mapping, nb::handle extra = nb::handle(),
                                     Site where = Site::current());
/// The same with a mapping that the call may consume: a dict that nobody else holds is handed to the callee as
/// the keyword dict, which the call syntax would otherwise copy.
KX_API nb::object call_with_keywords(nb::handle callable, nb::object &&mapping, Site where = Site::current());

/// A dict display whose keys are texts fixed when it is declared, `{"data": x, "env_name": y}`: each one made by
/// copying a dict of the keys, made once, and filling the copy's entries where they lie, without a lookup or a
/// resize. It holds that dict: declare it where the code that uses it is kept, as a function's captured state.
class DictDisplay {
public:
    KX_API explicit DictDisplay(std::vector<nb::object> keys);
    /// A new dict of the keys in order, with `values[i]` under key `i`.
    KX_API nb::dict make(const nb::handle *values, size_t count, Site where = Site::current()) const;
    size_t size() const { return keys_.size(); }

private:
    std::vector<nb::object> keys_;  // interned texts
    nb::object model_;              // the keys, each with None
};

/// `mapping[key]` and `mapping[key] = value`, with the mapping's own errors; an exact dict is read and
/// written directly, as the interpreter's own subscript does.
KX_API nb::object any_item(nb::handle mapping, nb::handle key, std::source_location where);
/// Raise the error of a dict lookup that found nothing: its own, or KeyError(key).
[[noreturn]] KX_API void raise_missing(nb::handle key, std::source_location where);
KX_API void any_set_item(nb::handle mapping, nb::handle key, nb::handle value, std::source_location where);
inline nb::object item(nb::handle mapping, nb::handle key, Site where = Site::current()) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return any_item(mapping, key, where);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed, taken at once
    if (!value) [[unlikely]]
        raise_missing(key, where);
    return nb::borrow(value);
}
inline void set_item(nb::handle mapping, nb::handle key, nb::handle value, Site where = Site::current()) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return any_set_item(mapping, key, value, where);
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) [[unlikely]]
        rethrow_python_error(where);
}

/// `obj.name = value`, with the object's own errors.
inline void set_attribute(nb::handle obj, nb::handle name, nb::handle value, Site where = Site::current()) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) [[unlikely]]
        rethrow_python_error(where);
}

/// `list.sort(key=<attribute>)`: the stable list sort keyed on one attribute of each item.
KX_API void sort_by_attribute(nb::handle list, nb::handle attribute);

} // namespace kx
