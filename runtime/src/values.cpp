/* runtime/src/values.cpp: small operations on values with the system's own error texts */
#include <kerlox_rt/values.h>
#include <kerlox_rt/loops.h>
#include <vector>
#include <kerlox_rt/calls.h>
#include <kerlox_rt/classes.h>
#include "types.h"

namespace kx {

namespace detail {

nb::object rich_compare(nb::handle a, nb::handle b, int op, std::source_location where) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result)
        rethrow_python_error(where);
    return nb::steal(result);
}

bool truth_of(nb::handle value, std::source_location where) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        rethrow_python_error(where);
    return truth != 0;
}

} // namespace detail

nb::str format_text(nb::handle value, std::source_location where) {
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text)
        rethrow_python_error(where);
    return nb::steal<nb::str>(text);
}

namespace {

/// `object.__class__`, the descriptor that answers an object's own type; looked up when first needed.
PyObject *standard_class_descriptor = nullptr;

/// Whether reading `obj.__class__` gives `type(obj)`: the attribute read is the generic one and no class of
/// the object's type defines `__class__` but `object`.
bool class_is_own_type(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    // Borrowed: it lives as long as `object` does.
    if (!standard_class_descriptor)
        standard_class_descriptor = interpreter::type_lookup(&PyBaseObject_Type, "__class__"_n.ptr());
    return standard_class_descriptor &&
           interpreter::type_lookup(type, "__class__"_n.ptr()) == standard_class_descriptor;
}

} // namespace

bool is_instance(nb::handle obj, nb::handle cls, std::source_location where) {
    // For a class whose metaclass is exactly `type`, the interpreter tests the type's subclasses, then the
    // object's `__class__`; when that is the type itself, the first test has said everything.
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(Py_TYPE(obj.ptr()), (PyTypeObject *) cls.ptr()))
            return true;
        if (class_is_own_type(obj.ptr()))
            return false;
    }
    int found = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (found < 0)
        rethrow_python_error(where);
    return found;
}

nb::object to_list(nb::handle iterable, std::source_location where) {
    PyObject *list = PySequence_List(iterable.ptr());
    if (!list)
        rethrow_python_error(where);
    return nb::steal(list);
}

namespace {

[[noreturn]] void raise_too_few(size_t found, std::source_location where) {
    raise(PyExc_ValueError, {"need more than %zd value%.1s to unpack", where}, (Py_ssize_t) found,
          found == 1 ? "" : "s");
}

[[noreturn]] void raise_too_many(size_t expected, std::source_location where) {
    raise(PyExc_ValueError, {"too many values to unpack (expected %zd)", where}, (Py_ssize_t) expected);
}

} // namespace

void unpack_into(nb::handle value, Held *values, size_t count, std::source_location where) {
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        size_t size = (size_t) PySequence_Fast_GET_SIZE(value.ptr());
        if (size > count)
            raise_too_many(count, where);
        if (size < count)
            raise_too_few(size, where);
        for (size_t i = 0; i < count; ++i)
            values[i] = nb::borrow(PySequence_Fast_GET_ITEM(value.ptr(), (Py_ssize_t) i));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid())
        rethrow_python_error(where);
    size_t found = 0;
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred())
                rethrow_python_error(where);
            break;
        }
        if (found == count)
            raise_too_many(count, where);
        values[found++] = std::move(item);
    }
    if (found < count)
        raise_too_few(found, where);
}

void check_keywords_mapping(nb::handle value, std::source_location where) {
    // Only a missing `keys` makes it no mapping: any other failure to read it is the call's error, as the
    // interpreter's `**` has it.
    if (!PyDict_Check(value.ptr()) &&
        !cached_attribute(value, "keys"_n, OnFailure::nothing_if_missing, where).is_valid())
        raise(PyExc_TypeError, {"argument after ** must be a mapping, not %.200s", where},
              Py_TYPE(value.ptr())->tp_name);
}

namespace {

/// How a call names its callable in its errors: "module.Qualname()".
nb::object function_text(nb::handle callable) {
    nb::object qualname = cached_attribute(callable, "__qualname__"_n, OnFailure::nothing);
    if (!qualname.is_valid())
        return nb::str(callable);
    nb::object module = cached_attribute(callable, "__module__"_n, OnFailure::nothing);
    PyObject *text = module.is_valid() && PyUnicode_Check(module.ptr()) &&
                             PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0
                         ? PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr())
                         : PyUnicode_FromFormat("%S()", qualname.ptr());
    if (!text)
        rethrow_python_error();
    return nb::steal(text);
}

/// The entries of `mapping` as a new dict, as `**mapping` in a call copies them (one copy).
nb::object keywords_of(nb::handle mapping, std::source_location where) {
    check_keywords_mapping(mapping, where);
    PyObject *copy = PyDict_CheckExact(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) : PyDict_New();
    nb::object keywords = nb::steal(copy);
    if (!copy || (!PyDict_CheckExact(mapping.ptr()) && PyDict_Update(copy, mapping.ptr()) < 0))
        rethrow_python_error(where);
    // A key that is not a text is refused by the call itself, "keywords must be strings", as in Python.
    return keywords;
}

/// Add the entries of a second `**mapping` to `keywords`; a name given twice is refused.
void merge_keywords(nb::handle callable, nb::handle keywords, nb::handle mapping, std::source_location where) {
    nb::object entries = keywords_of(mapping, where);
    // Each entry held while it is looked for and added: a key's __eq__ may run code that changes the copy.
    for (auto [key, value] : each_item(entries, where)) {
        if (!PyUnicode_Check(key.ptr()))
            raise(PyExc_TypeError, {"keywords must be strings", where});
        int found = PyDict_Contains(keywords.ptr(), key.ptr());
        if (found < 0)
            rethrow_python_error(where);
        if (found)
            raise(PyExc_TypeError, {"%U got multiple values for keyword argument '%U'", where},
                  function_text(callable).ptr(), key.ptr());
        if (PyDict_SetItem(keywords.ptr(), key.ptr(), value.ptr()) < 0)
            rethrow_python_error(where);
    }
}

} // namespace

namespace {

/// `callable(**dict)` by the callable's vectorcall, the keywords read straight from the dict: the call's
/// own unpacking, without the copy that the call syntax makes first (the callee never sees a dict).
nb::object call_unpacked(PyObject *callable, vectorcallfunc function, PyObject *dict, std::source_location where) {
    Py_ssize_t count = PyDict_GET_SIZE(dict);
    nb::object names = nb::steal(PyTuple_New(count));
    if (!names.is_valid())
        rethrow_python_error(where);
    constexpr Py_ssize_t on_stack = 16;
    PyObject *stack_values[1 + on_stack];
    std::vector<PyObject *> heap_values(count > on_stack ? count + 1 : 0);
    PyObject **values = count > on_stack ? heap_values.data() : stack_values;
    Py_ssize_t position = 0, at = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            for (Py_ssize_t i = 0; i < at; ++i)
                Py_DECREF(values[1 + i]);
            raise(PyExc_TypeError, {"keywords must be strings", where});
        }
        PyTuple_SET_ITEM(names.ptr(), at, Py_NewRef(key));
        // Held for the call: the callee may change the dict while it runs.
        values[1 + at++] = Py_NewRef(value);
    }
    PyObject *result = function(callable, values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    for (Py_ssize_t i = 0; i < at; ++i)
        Py_DECREF(values[1 + i]);
    if (!result)
        rethrow_python_error(where);
    return nb::steal(result);
}

} // namespace

nb::object call_with_keywords(nb::handle callable, nb::object &&mapping, std::source_location where) {
    if (PyDict_CheckExact(mapping.ptr()) && Py_REFCNT(mapping.ptr()) == 1 && !PyVectorcall_Function(callable.ptr())) {
        nb::object keywords = std::move(mapping);
        nb::object no_arguments = nb::steal(PyTuple_New(0));  // the shared empty tuple
        PyObject *result = PyObject_Call(callable.ptr(), no_arguments.ptr(), keywords.ptr());
        if (!result)
            rethrow_python_error(where);
        return nb::steal(result);
    }
    return call_with_keywords(callable, nb::handle(mapping), nb::handle(), where);
}

nb::object call_with_keywords(nb::handle callable, nb::handle mapping, nb::handle extra, std::source_location where) {
    if (!extra.is_valid() && PyDict_CheckExact(mapping.ptr()))
        if (vectorcallfunc function = PyVectorcall_Function(callable.ptr()))
            return call_unpacked(callable.ptr(), function, mapping.ptr(), where);
    nb::object keywords = keywords_of(mapping, where);
    if (extra.is_valid())
        merge_keywords(callable, keywords, extra, where);
    PyObject *result = PyObject_VectorcallDict(callable.ptr(), nullptr, 0, keywords.ptr());
    if (!result)
        rethrow_python_error(where);
    return nb::steal(result);
}

DictDisplay::DictDisplay(std::vector<nb::object> keys) : keys_(std::move(keys)) {
    model_ = nb::steal(PyDict_New());
    if (!model_.is_valid())
        rethrow_python_error();
    for (const nb::object &key : keys_)
        if (!PyUnicode_CheckExact(key.ptr()) || PyDict_SetItem(model_.ptr(), key.ptr(), Py_None) < 0)
            rethrow_python_error();
}

nb::dict DictDisplay::make(const nb::handle *values, size_t count, std::source_location where) const {
    nb::dict made = nb::steal<nb::dict>(PyDict_Copy(model_.ptr()));
    if (!made.is_valid())
        rethrow_python_error(where);
    for (size_t i = 0; i < count; ++i)
        if (!interpreter::fill_copied_entry(made.ptr(), Py_ssize_t(i), keys_[i].ptr(), values[i].ptr()))
            set_item(made, keys_[i], values[i], where);
    // A copy of a dict of texts and None is not tracked by the collector; the values put in may need it to be.
    if (!PyObject_GC_IsTracked(made.ptr()))
        PyObject_GC_Track(made.ptr());
    return made;
}

void raise_missing(nb::handle key, std::source_location where) {
    if (!PyErr_Occurred())
        interpreter::set_key_error(key.ptr());
    rethrow_python_error(where);
}

nb::object any_item(nb::handle mapping, nb::handle key, std::source_location where) {
    PyObject *value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!value)
        rethrow_python_error(where);
    return nb::steal(value);
}

void any_set_item(nb::handle mapping, nb::handle key, nb::handle value, std::source_location where) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0)
        rethrow_python_error(where);
}

namespace {

PyObject *attribute_key_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *keywords);

} // namespace

/// A sort key reading one attribute of each item: the runtime's own, so that sorting imports nothing.
struct AttributeKey {
    explicit AttributeKey(nb::handle name) noexcept : name(nb::borrow(name)) {}
    vectorcallfunc vectorcall = attribute_key_call;
    nb::object name;  // a text: it holds no cycle
};

namespace {

PyObject *attribute_key_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *keywords) {
    if (PyVectorcall_NARGS(nargsf) != 1 || keywords) {
        PyErr_SetString(PyExc_TypeError, "a sort key takes one item");
        return nullptr;
    }
    try {
        return uncached_attribute(args[0], Object<AttributeKey>::of(self).name).release().ptr();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

} // namespace

RuntimeType<AttributeKey> new_attribute_key_type() {
    return make_type<AttributeKey>("kerlox_runtime.attribute_key", Py_TPFLAGS_DEFAULT, {});
}

void sort_by_attribute(nb::handle list, nb::handle attribute) {
    nb::object key = make_object(runtime_types.attribute_key, attribute);
    call{cached_method(list, "sort"_n), kw<"key">(key)};
}

} // namespace kx
