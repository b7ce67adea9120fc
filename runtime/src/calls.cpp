/* runtime/src/calls.cpp: interned names, a call's keyword names, and the lookups and reads that calls.h does not
   do inline */
#include <kerlox_rt/calls.h>
#include <algorithm>
#include <iterator>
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

Method uncached_method(nb::handle obj, nb::handle name, std::source_location where) {
    PyObject *found = nullptr;
    bool unbound = interpreter::method_lookup(obj.ptr(), name.ptr(), &found);
    if (!found)
        rethrow_python_error(where);
    return {nb::steal(found), unbound ? obj : nb::handle()};
}

namespace detail {

interpreter::DictLookup general_dict_lookup = nullptr;

} // namespace detail

namespace {

/// Lookups that a shape or a type serves out of line before it moves to where it is checked inline: what serves a
/// site often is found there.
constexpr unsigned int promoted_after = 32;

/// Learn, the first time a cache would, the lookup function of dictionaries whose keys may run code.
void know_general_dict_lookup() {
    if (!detail::general_dict_lookup)
        detail::general_dict_lookup = interpreter::general_dict_lookup();
}

/// Whether a value in an object's own dictionary wins over `descriptor`, what the object's type has of the name (or
/// null), for as long as the type is unchanged: there is none, or it is of a type that the interpreter made and
/// that can never gain `__set__` or `__delete__` (a plain function of the class, say).
bool dictionary_wins_over(PyObject *descriptor) {
    if (!descriptor)
        return true;
    PyTypeObject *kind = Py_TYPE(descriptor);
    return !PyType_HasFeature(kind, Py_TPFLAGS_HEAPTYPE) && !kind->tp_descr_set;
}

/// Whether `dict`, an object's own dictionary (or none), lacks `name`, found by a lookup that runs no Python code;
/// false also when it cannot tell so.
bool lacks(PyObject *dict, PyObject *name) {
    PyObject *value;
    return !dict || (PyDict_CheckExact(dict) && interpreter::has_text_keys_only(dict, detail::general_dict_lookup) &&
                     interpreter::dict_index_of(dict, name, detail::general_dict_lookup, &value) < 0);
}

/// How what a method lookup found can be taken again while the object's type is unchanged, set in `cache` with
/// what it keeps for it: a function of the type (unbound) that the dictionary does not hide, a value of the
/// object's own dictionary and where it lies there, a class attribute that is no descriptor, or a static method
/// (the descriptor, whose callable can change). False for what a descriptor makes anew, and when any of it
/// cannot be told without running code. The caller holds `dict`.
bool learnt(PyTypeObject *type, PyObject *dict, PyObject *name, PyObject *found, bool unbound,
            MethodLearnt &cache) {
    using Kind = MethodLearnt::Kind;
    if (type->tp_getattro != PyObject_GenericGetAttr && type != &PyModule_Type)
        return false;
    if (dict && (!PyDict_CheckExact(dict) || !interpreter::has_text_keys_only(dict, detail::general_dict_lookup)))
        return false;
    PyObject *in_dict = nullptr;
    Py_ssize_t index = dict ? interpreter::dict_index_of(dict, name, detail::general_dict_lookup, &in_dict) : -1;
    cache.found = found;
    // What the type has of the name now, under the version tag the cache keeps (borrowed).
    PyObject *descriptor = interpreter::type_lookup(type, name);
    if (unbound) {
        cache.kind = Kind::function;
        return !in_dict && descriptor == found;
    }
    if (!descriptor || (in_dict && dictionary_wins_over(descriptor))) {
        cache.kind = Kind::value;
        cache.index = index;
        return in_dict && in_dict == found;
    }
    if (Py_TYPE(descriptor) == &PyStaticMethod_Type) {
        cache.kind = Kind::static_method;
        cache.found = descriptor;
        return !in_dict && interpreter::static_method_callable(descriptor) == found;
    }
    cache.kind = Kind::attribute;
    return !in_dict && !Py_TYPE(descriptor)->tp_descr_get && descriptor == found;
}

/// A class attribute or a static method as the cache remembers it, the object's type unchanged and its
/// dictionary without the name; no function when the attribute's type has gained `__get__` since.
Method looked_at(const MethodLearnt &last, nb::handle obj, std::source_location where) {
    if (last.kind == MethodLearnt::Kind::static_method)
        return {detail::static_callable(last.found, obj, where), {}};
    return {Py_TYPE(last.found)->tp_descr_get ? nb::object() : nb::borrow(last.found), {}};
}

/// What the cache answers for an object of the type it learnt, unchanged, when the inline check could not: the
/// value's entry elsewhere in this dictionary, a class attribute, or another dictionary (another object, or the
/// same one changed) without the name. No function when it cannot answer without the full lookup.
Method answered(nb::handle obj, PyTypeObject *type, MethodLearnt &cache, std::source_location where) {
    PyObject *dict = detail::dict_at_offset(obj.ptr(), type);
    if (cache.kind == MethodLearnt::Kind::value) {
        PyObject *value;
        Py_ssize_t index = dict && PyDict_CheckExact(dict)
                               ? interpreter::dict_index_of(dict, cache.name, detail::general_dict_lookup, &value)
                               : -1;
        if (index < 0)
            return {};
        cache.index = index;
        return {nb::borrow(value), {}};
    }
    if (!detail::dict_unchanged(dict, cache.dict, cache.dict_tag)) {
        if (!lacks(dict, cache.name))
            return {};
        cache.dict = dict;
        cache.dict_tag = dict ? interpreter::dict_version(dict) : 0;
    }
    if (cache.kind == MethodLearnt::Kind::function)
        return {nb::borrow(cache.found), obj};
    return looked_at(cache, obj, where);
}

} // namespace

namespace detail {

Method method_lookup(nb::handle obj, const MethodCache &named, std::source_location where) {
    MethodsLearnt &caches = named.last();
    PyTypeObject *seen = Py_TYPE(obj.ptr());
    for (size_t slot = 0; slot < MethodsLearnt::type_count; ++slot) {
        MethodLearnt &cache = caches.types[slot];
        if (cache.type != seen || !type_unchanged(seen, cache.version))
            continue;
        Method answer = answered(obj, seen, cache, where);
        if (!answer.function.is_valid())
            break;
        // The second type, served often, is checked inline from now on.
        if (slot > 0 && ++caches.second_hits >= promoted_after) {
            std::swap(caches.types[0], caches.types[1]);
            caches.second_hits = 0;
        }
        return answer;
    }
    know_general_dict_lookup();
    PyObject *name = named.name();
    // Held for the lookup: a descriptor or a key's __eq__ may give the object another class and free this one.
    nb::object held_type = nb::borrow((PyObject *) seen);
    auto *type = (PyTypeObject *) held_type.ptr();
    PyObject *found = nullptr;
    bool unbound = interpreter::method_lookup(obj.ptr(), name, &found);
    if (!found)
        rethrow_python_error(where);
    Method result = {nb::steal(found), unbound ? obj : nb::handle()};
    // The type's place: the one it had, or the first while that is free; a new type comes second, and the type
    // that was second moves first, in place of one that served no lookup since (it may be gone).
    size_t slot = !caches.types[0].type || caches.types[0].type == type ? 0 : 1;
    if (slot == 1 && caches.types[1].type != type) {
        caches.types[0] = caches.types[1];
        caches.second_hits = 0;
    }
    MethodLearnt &cache = caches.types[slot];
    cache.type = nullptr;
    // Learnt only from what is there now; the lookup may have run code that changed the object.
    if (Py_TYPE(obj.ptr()) != type || type->tp_dictoffset < 0)
        return result;
    PyObject *dict = dict_at_offset(obj.ptr(), type);
    MethodLearnt learning{.name = name, .dict = dict, .dict_tag = dict ? interpreter::dict_version(dict) : 0};
    if (learnt(type, dict, name, found, unbound, learning) && interpreter::has_type_version(type)) {
        learning.type = type;
        learning.version = interpreter::type_version(type);
        cache = learning;
    }
    return result;
}

} // namespace detail

namespace {

/// `obj.name` by the interpreter's own read, or nothing as `on_failure` says; a failure names `where`.
nb::object full_read(nb::handle obj, PyObject *name, OnFailure on_failure, std::source_location where) {
    if (on_failure == OnFailure::raise) {
        PyObject *value = PyObject_GetAttr(obj.ptr(), name);
        if (!value)
            rethrow_python_error(where);
        return nb::steal(value);
    }
    PyObject *found;
    if (interpreter::lookup_attribute(obj.ptr(), name, &found) < 0) {
        if (on_failure == OnFailure::nothing_if_missing)
            rethrow_python_error(where);
        PyErr_Clear();
    }
    return nb::steal(found);
}

/// Whether a read of objects of `type` is decided by the object's dictionary when the type has no attribute of
/// the name: the generic read, or a module's, which is the generic read first.
bool dictionary_decides(PyTypeObject *type) {
    return (type->tp_getattro == PyObject_GenericGetAttr || type->tp_getattro == PyModule_Type.tp_getattro) &&
           type->tp_dictoffset > 0;
}

constexpr size_t shape_count = AttributeLearnt::shape_count;

/// The shape of `type`, as it is now, or null.
AttributeShape *shape_of(AttributeLearnt &cache, PyTypeObject *type, size_t *slot) {
    for (*slot = 0; *slot < shape_count; ++*slot) {
        AttributeShape &shape = cache.shapes[*slot];
        if (shape.type == type && detail::type_unchanged(type, shape.version))
            return &shape;
    }
    return nullptr;
}

/// The value of the name for an object of the shape's type with dictionary `dict` (borrowed), from what the shape
/// knows without a lookup, or null. No Python code runs.
PyObject *shaped_value(const AttributeLearnt &cache, const AttributeShape &shape, PyObject *dict) {
    if (PyObject *value = detail::dict_value(dict, shape.places[0], shape.places[1], cache.name))
        return value;
    return shape.class_value && lacks(dict, cache.name) ? shape.class_value : nullptr;
}

/// The shape of a type seen for the first time, or again after it changed: in place of a shape of the type
/// before its change, else in a free slot, else in place of the slot after the first that served fewest reads out
/// of line.
AttributeShape &new_shape(AttributeLearnt &cache, PyTypeObject *type) {
    size_t slot = 0;
    while (slot < shape_count && cache.shapes[slot].type != type)
        ++slot;
    for (size_t free = 0; slot == shape_count && free < shape_count; ++free)
        if (!cache.shapes[free].type)
            slot = free;
    if (slot == shape_count) {
        slot = 1;
        for (size_t other = 2; other < shape_count; ++other)
            if (cache.hits[other] < cache.hits[slot])
                slot = other;
    }
    cache.hits[slot] = 0;
    return cache.shapes[slot] = {.type = type, .version = interpreter::type_version(type)};
}

/// Let the shape answer next from `dict`, which gave it `value`; a shape out of line that serves many reads moves
/// inline.
void remember(AttributeLearnt &cache, size_t slot, PyObject *dict, PyObject *value) {
    AttributeShape &shape = cache.shapes[slot];
    if (dict) {
        shape.dict = dict;
        shape.dict_tag = interpreter::dict_version(dict);
        shape.value = value;
    }
    constexpr size_t target = AttributeLearnt::inline_count - 1;
    if (slot > target && ++cache.hits[slot] >= promoted_after) {
        std::swap(cache.shapes[target], shape);
        std::fill(std::begin(cache.hits), std::end(cache.hits), 0u);
    }
}

/// Whether `value`, found on a type, is read as it is from the type's objects whatever changes but the type: its
/// own type is one that the interpreter made (it never changes) and has no `__get__` or `__set__`.
bool plain_class_value(PyObject *value) {
    PyTypeObject *kind = Py_TYPE(value);
    return !PyType_HasFeature(kind, Py_TPFLAGS_HEAPTYPE) && !kind->tp_descr_get && !kind->tp_descr_set;
}

/// Learn from `obj`, whose read just gave `read`: when its type, as it is now, leaves the name to the object's
/// dictionary, where the dictionary keeps the name's entry, or that it lacks one and the type's plain value is what
/// was read. Each fact is checked again at every read, so what is learnt holds whatever ran during the read.
void learn(nb::handle obj, PyTypeObject *type, PyObject *name, PyObject *read, AttributeLearnt &cache) {
    if (Py_TYPE(obj.ptr()) != type || !dictionary_decides(type))
        return;
    // An object with no dictionary yet teaches nothing: told first, before the type's lookup, as objects of a class
    // made anew each time (a migration file's) are read once each.
    PyObject *dict = detail::dict_at_offset(obj.ptr(), type);
    if (!dict || !PyDict_CheckExact(dict))
        return;
    // The type's lookup also gives it a valid version tag, under which what the type has of the name holds.
    PyObject *descriptor = interpreter::type_lookup(type, name);
    if (!dictionary_wins_over(descriptor) || !interpreter::has_type_version(type))
        return;
    PyObject *value;
    Py_ssize_t index = interpreter::dict_index_of(dict, name, detail::general_dict_lookup, &value);
    bool class_value = index < 0 && descriptor && descriptor == read && plain_class_value(descriptor) &&
                       lacks(dict, name);
    if (index < 0 && !class_value)
        return;
    cache.name = name;
    size_t slot;
    AttributeShape *shape = shape_of(cache, type, &slot);
    if (!shape)
        shape = &new_shape(cache, type);
    if (class_value) {
        shape->class_value = value = descriptor;
    } else {
        shape->places[shape->places[0] == AttributeShape::nowhere ? 0 : 1] = index;
    }
    shape->dict = dict;
    shape->dict_tag = interpreter::dict_version(dict);
    shape->value = value;
}

} // namespace

namespace detail {

nb::object read_attribute(nb::handle obj, const AttributeCache &named, OnFailure on_failure,
                          std::source_location where) {
    PyObject *name = named.name();
    AttributeLearnt &cache = named.last();
    auto *type = Py_TYPE(obj.ptr());
    size_t slot;
    if (AttributeShape *shape = cache.name ? shape_of(cache, type, &slot) : nullptr) {
        // The type, as it is now, lets the dictionary decide: the entry where the shape has it, the class value
        // when the dictionary lacks the name, else found by the dictionary's lookup when that runs no Python code,
        // and its place kept. No Python code runs on the way.
        PyObject *dict = dict_at_offset(obj.ptr(), type);
        PyObject *value = shaped_value(cache, *shape, dict);
        if (!value && dict && PyDict_CheckExact(dict)) {
            Py_ssize_t index = interpreter::dict_index_of(dict, name, general_dict_lookup, &value);
            if (index >= 0) {
                shape->places[shape->places[0] == AttributeShape::nowhere ? 0 : 1] = index;
            } else if (!shape->class_value && lacks(dict, name)) {
                // The first object of the type seen lacking the name: the type's own value, when a plain one.
                PyObject *descriptor = interpreter::type_lookup(type, name);
                if (descriptor && plain_class_value(descriptor))
                    shape->class_value = value = descriptor;
            }
        }
        if (!value)
            return full_read(obj, name, on_failure, where);  // missing, or a lookup that may run code
        remember(cache, slot, dict, value);
        return nb::borrow(value);
    }
    // Held for the whole read: a `__getattr__` may give the object another class and free this one.
    nb::object held_type = nb::borrow((PyObject *) type);
    know_general_dict_lookup();
    nb::object value = full_read(obj, name, on_failure, where);
    if (value.is_valid())
        learn(obj, type, name, value.ptr(), cache);
    return value;
}

nb::object read_attribute(nb::handle obj, nb::handle name, OnFailure on_failure, std::source_location where) {
    return full_read(obj, name.ptr(), on_failure, where);
}

} // namespace detail

namespace detail {

void append_resizing(nb::handle list, nb::handle item, std::source_location where) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0)
        rethrow_python_error(where);
}

} // namespace detail

void extend(nb::handle list, nb::handle items, std::source_location where) {
    nb::object none = nb::steal(interpreter::extend_list(list.ptr(), items.ptr()));
    if (!none.is_valid())
        rethrow_python_error(where);
}

} // namespace kx
