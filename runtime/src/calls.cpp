/* runtime/src/calls.cpp: interned names and calls through vectorcall */
#include <kerlox_rt/calls.h>
#include <optional>

namespace kx {

namespace detail {

PyObject *intern_at_load(const char *text) noexcept {
    PyObject *made = PyUnicode_InternFromString(text);
    if (!made)
        Py_FatalError("a kerlox library cannot make the names it uses");
    return made;
}

} // namespace detail

PyObject *intern(const char *text) {
    PyObject *made = PyUnicode_InternFromString(text);
    if (!made)
        rethrow_python_error();
    return made;
}

namespace detail {

PyObject *keyword_names(std::initializer_list<PyObject *> names) {
    Py_ssize_t count = 0;
    for (PyObject *name : names)
        count += name != nullptr;
    PyObject *tuple = PyTuple_New(count);
    if (!tuple)
        rethrow_python_error();
    Py_ssize_t at = 0;
    for (PyObject *name : names)
        if (name)
            PyTuple_SET_ITEM(tuple, at++, Py_NewRef(name));
    return tuple;
}

} // namespace detail

Method method(nb::handle obj, nb::handle name) {
    PyObject *found = nullptr;
    bool unbound = interpreter::method_lookup(obj.ptr(), name.ptr(), &found);
    if (!found)
        rethrow_python_error();
    return {nb::steal(found), unbound ? obj : nb::handle()};
}

namespace {

/// How what a method lookup found can be taken again for as long as the object's type and dictionary do not
/// change, setting `remembered` to what the cache keeps for it: a function of the type (unbound) that the
/// dictionary does not hide, a value of the object's own dictionary, a class attribute that is no
/// descriptor, or a static method (the descriptor, whose callable can change). Nothing for what a descriptor
/// makes anew. The caller holds `dict`.
std::optional<MethodCache::Kind> stable_kind(PyTypeObject *type, PyObject *dict, PyObject *name, PyObject *found,
                                             bool unbound, PyObject *&remembered) {
    using Kind = MethodCache::Kind;
    if (type->tp_getattro != PyObject_GenericGetAttr && type != &PyModule_Type)
        return std::nullopt;
    PyObject *in_dict = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
    remembered = found;
    if (unbound)
        return in_dict ? std::nullopt : std::optional(Kind::function);
    PyObject *descriptor = interpreter::type_lookup(type, name);  // borrowed
    if (!descriptor)
        return in_dict == found ? std::optional(Kind::value) : std::nullopt;
    if (Py_TYPE(descriptor) == &PyStaticMethod_Type) {
        remembered = descriptor;
        return interpreter::static_method_callable(descriptor) == found ? std::optional(Kind::static_method)
                                                                         : std::nullopt;
    }
    if (Py_TYPE(descriptor)->tp_descr_get || descriptor != found)
        return std::nullopt;
    return Kind::attribute;
}

/// A class attribute or a static method as the cache remembers it, the object's type and dictionary
/// unchanged; no function when the attribute's type has gained `__get__` since.
Method looked_at(const MethodCache &cache, nb::handle obj) {
    if (cache.kind == MethodCache::Kind::static_method)
        return {detail::static_callable(cache.found, obj), {}};
    return {Py_TYPE(cache.found)->tp_descr_get ? nb::object() : nb::borrow(cache.found), {}};
}

/// The same type, unchanged, and another dictionary (another object of the type, or the same one changed):
/// only the dictionary needs a look. True, the cache updated, when the remembered kind of answer still holds.
bool revalidated(nb::handle obj, nb::handle name, MethodCache &cache) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    PyObject *dict = detail::dict_at_offset(obj.ptr(), type);
    // Held while searched: a key's __eq__ may run and replace it, and what it found goes with it.
    nb::object held_dict = nb::borrow(dict);
    PyObject *in_dict = nullptr;
    if (dict) {
        in_dict = PyDict_GetItemWithError(dict, name.ptr());
        if (!in_dict && PyErr_Occurred()) {
            PyErr_Clear();  // the full lookup meets the same error
            return false;
        }
    }
    // Nothing may have changed meanwhile: a key's __eq__ runs Python code.
    bool from_dict = cache.kind == MethodCache::Kind::value;
    if (from_dict != (in_dict != nullptr) || Py_TYPE(obj.ptr()) != type ||
        !detail::type_unchanged(type, cache.version) || detail::dict_at_offset(obj.ptr(), type) != dict)
        return false;
    if (from_dict)
        cache.found = in_dict;
    cache.dict = dict;
    cache.dict_tag = dict ? interpreter::dict_version(dict) : 0;
    return true;
}

} // namespace

Method method(nb::handle obj, nb::handle name, MethodCache &cache) {
    if (cache.type == Py_TYPE(obj.ptr()) && detail::type_unchanged(cache.type, cache.version) &&
        (detail::dict_unchanged(detail::dict_at_offset(obj.ptr(), cache.type), cache.dict, cache.dict_tag) ||
         revalidated(obj, name, cache))) {
        if (cache.kind == MethodCache::Kind::function)
            return {nb::borrow(cache.found), obj};
        if (cache.kind == MethodCache::Kind::value)
            return {nb::borrow(cache.found), nb::handle()};
        Method cached = looked_at(cache, obj);
        if (cached.function.is_valid())
            return cached;
    }
    // Held for the lookup: a descriptor or a key's __eq__ may give the object another class and free this one.
    nb::object held_type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
    auto *type = (PyTypeObject *) held_type.ptr();
    PyObject *found = nullptr;
    bool unbound = interpreter::method_lookup(obj.ptr(), name.ptr(), &found);
    if (!found)
        rethrow_python_error();
    Method result = {nb::steal(found), unbound ? obj : nb::handle()};
    cache.type = nullptr;
    if (type->tp_dictoffset < 0 || !PyUnicode_CheckExact(name.ptr()))
        return result;
    // Remembered only when nothing changed while it was judged.
    nb::object dict = nb::borrow(detail::dict_at_offset(obj.ptr(), type));
    uint64_t tag = dict.is_valid() ? interpreter::dict_version(dict.ptr()) : 0;
    PyObject *remembered = nullptr;
    std::optional<MethodCache::Kind> kind = stable_kind(type, dict.ptr(), name.ptr(), found, unbound, remembered);
    PyErr_Clear();  // a failed check only means no shortcut
    if (kind && Py_TYPE(obj.ptr()) == type && detail::dict_at_offset(obj.ptr(), type) == dict.ptr() &&
        detail::dict_unchanged(dict.ptr(), dict.ptr(), tag) && interpreter::has_type_version(type))
        cache = {type, interpreter::type_version(type), dict.ptr(), tag, remembered, *kind};
    return result;
}

nb::object attribute(nb::handle obj, nb::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value)
        rethrow_python_error();
    return nb::steal(value);
}

nb::object optional_attribute(nb::handle obj, nb::handle name) {
    PyObject *found;
    if (interpreter::lookup_attribute(obj.ptr(), name.ptr(), &found) < 0)
        rethrow_python_error();
    return nb::steal(found);
}

nb::object readable_attribute(nb::handle obj, nb::handle name) {
    PyObject *found;
    if (interpreter::lookup_attribute(obj.ptr(), name.ptr(), &found) < 0)
        PyErr_Clear();
    return nb::steal(found);
}

PyObject *attribute_in_dict(PyObject *dict, nb::handle name, AttributeCache &cache) {
    // Held while searched, and the value taken before it goes: a key's __eq__ may replace __dict__.
    nb::object held = nb::borrow(dict);
    PyObject *value = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred())
            rethrow_python_error();
        return nullptr;
    }
    // What the dictionary holds now, while it holds it; its version tag is never given again.
    cache.dict = dict;
    cache.dict_tag = interpreter::dict_version(dict);
    cache.value = value;
    return Py_NewRef(value);
}

nb::object attribute(nb::handle obj, nb::handle name, AttributeCache &cache) {
    // Held for the whole read: a `__getattr__` may give the object another class and free this one.
    nb::object held_type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
    auto *type = (PyTypeObject *) held_type.ptr();
    bool plain = type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset > 0 &&
                 interpreter::has_type_version(type);
    if (plain && cache.type == type && cache.version == interpreter::type_version(type)) {
        if (PyObject *dict = detail::dict_at_offset(obj.ptr(), type))
            if (PyObject *value = attribute_in_dict(dict, name, cache))
                return nb::steal(value);
        return attribute(obj, name);  // missing: the full read raises as the interpreter does
    }
    nb::object value = attribute(obj, name);
    // The type's lookup also gives it a valid version tag, under which "not an attribute of the type" holds.
    plain = Py_TYPE(obj.ptr()) == type && type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset > 0;
    if (plain && !interpreter::type_lookup(type, name.ptr()) && !PyErr_Occurred() &&
        interpreter::has_type_version(type))
        cache = {type, interpreter::type_version(type)};
    return value;
}

nb::object member(nb::handle obj, nb::handle name, MemberCache &cache) {
    // Only an exact module: its type cannot change, so what it finds is what its dictionary holds.
    if (Py_TYPE(obj.ptr()) != &PyModule_Type)
        return attribute(obj, name);
    PyObject *dict = PyModule_GetDict(obj.ptr());
    uint64_t tag = interpreter::dict_version(dict);
    if (cache.dict == dict && cache.dict_tag == tag)
        return nb::borrow(cache.value);
    nb::object value = attribute(obj, name);
    cache = {};
    PyObject *held = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (held == value.ptr())
        cache = {dict, tag, held};
    else if (!held && PyErr_Occurred())
        rethrow_python_error();
    return value;
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0)
        rethrow_python_error();
}

void extend(nb::handle list, nb::handle items) {
    nb::object none = nb::steal(interpreter::extend_list(list.ptr(), items.ptr()));
    if (!none.is_valid())
        rethrow_python_error();
}

} // namespace kx
