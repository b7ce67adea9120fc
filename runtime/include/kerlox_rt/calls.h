/* kerlox_rt/calls.h: calls through vectorcall, their arguments evaluated left to right */
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <type_traits>
#include "interpreter.h"
#include "names.h"

namespace kx {

/// A keyword argument of a call, `kw<"using">(alias)`. It borrows its value: use it inside the call only.
template <Literal L> struct Kw {
    nb::handle value;
};
template <Literal L> Kw<L> kw(nb::handle value) { return {value}; }
template <Literal L, class T>
    requires std::is_same_v<T, bool>
Kw<L> kw(T value) {
    return {value ? Py_True : Py_False};
}

/// `obj.name`, looked up as a method call looks it up: a plain function of the type is kept unbound with
/// its object, so the call needs no bound method.
struct Method {
    nb::object function;
    nb::handle self;  // borrowed from the caller, who holds it for the call; unset when `function` is the attribute
};

/// `obj.name` for a call, looked up afresh: for a name known only at run time.
KX_API Method uncached_method(nb::handle obj, nb::handle name, Site where = Site::current());

/// A lookup cache and the one name it serves, which it holds, so that it serves no other. It lives for the process:
/// as a name's own (`cached_method(obj, "x"_n)`, `cached_attribute(obj, "x"_n)`) or as a field of a twin
/// (`MethodCache execute;`, initialised `.execute = "execute"_n`); a temporary one, made for one call, is refused.
/// What it has learnt is `Learnt`, changed through a const cache: a twin that holds some is const to its bodies.
template <class Learnt> class NamedCache {
public:
    /// The name is kept as the function that gives it: a twin is made before its library's names are.
    template <Literal L> constexpr NamedCache(Name<L>) noexcept : name_(&Name<L>::ptr) {}
    NamedCache(const NamedCache &) = delete;
    NamedCache &operator=(const NamedCache &) = delete;
    PyObject *name() const { return name_(); }
    Learnt &last() const { return last_; }

private:
    PyObject *(*name_)();
    mutable Learnt last_;
};

/// What a method lookup of one name learnt. It holds for objects of one type while the type is unchanged (its
/// version tag): what the type has of the name, and so where the lookup finds it. A function, class attribute or
/// static method of the type is borrowed from the type's dictionary, which the version tag protects, and taken
/// while the object's own dictionary does not hide it (the dictionary last seen without the name, while its
/// version tag stands, or another one looked at); a value of the object's own dictionary is read where such
/// dictionaries keep it, as an attribute read is (see AttributeLearnt). Nothing is remembered that can change
/// while the tags stand, such as a static method's callable or whether a class attribute's type has `__get__`.
struct MethodLearnt {
    enum class Kind : unsigned char {
        function,       // the type's function, called unbound with the object first
        value,          // a value of the object's own (or module's) dictionary, which hides what the type has
        attribute,      // a class attribute whose type had no `__get__`: taken while it still has none
        static_method,  // a static method, whose callable is read from it at each call
    };
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::function;
    PyObject *name = nullptr;   // the cache's own, kept when it learns
    PyObject *found = nullptr;  // the type's function, class attribute or static method
    PyObject *dict = nullptr;   // the object dictionary last seen without the name, or none
    uint64_t dict_tag = 0;
    Py_ssize_t index = 0;  // a value's entry in the object's dictionary
};
/// What lookups of one method name learnt, for objects of two types: the first checked inline, the second out of
/// line; the second takes the first's place once it has served many lookups.
struct MethodsLearnt {
    static constexpr size_t type_count = 2;
    MethodLearnt types[type_count];
    unsigned int second_hits = 0;  // lookups that the second served since the two last changed places
};
using MethodCache = NamedCache<MethodsLearnt>;

namespace detail {
/// The dictionary of an object whose type keeps it at a fixed offset, or null.
inline PyObject *dict_at_offset(PyObject *obj, PyTypeObject *type) {
    return type->tp_dictoffset > 0 ? *(PyObject **) ((char *) obj + type->tp_dictoffset) : nullptr;
}
inline bool type_unchanged(PyTypeObject *type, unsigned int version) {
    return interpreter::type_version_is(type, version);
}
inline bool dict_unchanged(PyObject *dict, PyObject *cached, uint64_t tag) {
    return dict == cached && (!dict || interpreter::dict_version(dict) == tag);
}

/// The lookup function of dictionaries with keys other than exact strs, learnt before any cache learns.
KX_API extern interpreter::DictLookup general_dict_lookup;

/// The value of `name` in an object's own dictionary at `index` (or else at `other`), when it is there (borrowed),
/// or null.
[[gnu::always_inline]] inline PyObject *dict_value(PyObject *dict, Py_ssize_t index, PyObject *name) {
    if (!dict || !PyDict_CheckExact(dict))
        return nullptr;
    return interpreter::dict_value_at(dict, index, name, general_dict_lookup);
}
[[gnu::always_inline]] inline PyObject *dict_value(PyObject *dict, Py_ssize_t index, Py_ssize_t other,
                                                   PyObject *name) {
    if (!dict || !PyDict_CheckExact(dict))
        return nullptr;
    return interpreter::dict_value_at(dict, index, other, name, general_dict_lookup);
}

/// A static method's callable as it is now, read as its `__get__` reads it.
inline nb::object static_callable(PyObject *descriptor, nb::handle obj, std::source_location where) {
    if (PyObject *callable = interpreter::static_method_callable(descriptor)) [[likely]]
        return nb::borrow(callable);
    // An uninitialised static method: its own error, as the full lookup meets it.
    PyObject *none = Py_TYPE(descriptor)->tp_descr_get(descriptor, obj.ptr(), (PyObject *) Py_TYPE(obj.ptr()));
    if (!none)
        rethrow_python_error(where);
    return nb::steal(none);
}

/// The lookup when the cache cannot answer at once: a class attribute, another dictionary, or a miss.
KX_API Method method_lookup(nb::handle obj, const MethodCache &cache, std::source_location where);
} // namespace detail

/// `obj.name` for a call, through the cache of `name`: the lookup is skipped while nothing it depends on has
/// changed. A class attribute's type and another object's dictionary are looked at out of line. A failure names
/// `where`.
[[gnu::always_inline]] inline Method cached_method(nb::handle obj, const MethodCache &cache,
                                                  Site where = Site::current()) {
    const MethodLearnt &last = cache.last().types[0];
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type == last.type && detail::type_unchanged(type, last.version)) {
        PyObject *dict = detail::dict_at_offset(obj.ptr(), type);
        if (last.kind == MethodLearnt::Kind::value) {
            if (PyObject *value = detail::dict_value(dict, last.index, last.name))
                return {nb::borrow(value), nb::handle()};
        } else if (detail::dict_unchanged(dict, last.dict, last.dict_tag)) {
            if (last.kind == MethodLearnt::Kind::function)
                return {nb::borrow(last.found), obj};
            if (last.kind == MethodLearnt::Kind::static_method)
                return {detail::static_callable(last.found, obj, where), nb::handle()};
        }
    }
    return detail::method_lookup(obj, cache, where);
}
/// A cache made for the call would be dropped with what it learnt, at every call: refused.
template <class Cache>
    requires std::is_same_v<Cache, MethodCache>
void cached_method(nb::handle, const Cache &&) {
    static_assert(!sizeof(Cache), "a cache made for one call learns nothing: use the name's own or a twin's field");
}

/// `obj.name` for a call, through the cache that the name `L` keeps for the process.
template <Literal L> Method cached_method(nb::handle obj, Name<L>, Site where = Site::current()) {
    static constinit MethodCache cache{Name<L>{}};
    return cached_method(obj, cache, where);
}

namespace detail {

template <class T> struct Keyword : std::false_type {};
template <Literal L> struct Keyword<Kw<L>> : std::true_type {
    static PyObject *name() { return Name<L>::ptr(); }
};
template <class T> constexpr bool is_keyword = Keyword<std::remove_cvref_t<T>>::value;

/// nanobind's `obj.attr(name)` reads the attribute only when it is converted: as an argument it would be read
/// after every argument that follows it, so a call refuses it (read it with `cached_attribute()`).
template <class T> struct Deferred : std::false_type {};
template <class Policy> struct Deferred<nb::detail::accessor<Policy>> : std::true_type {};
template <class T> constexpr bool is_deferred = Deferred<std::remove_cvref_t<T>>::value;

inline PyObject *argument(nb::handle value) { return value.ptr(); }
inline PyObject *argument(PyObject *value) { return value; }
// Exactly a C++ bool: a pointer, a number or a C text must not turn into a truth value on the way.
template <class T>
    requires std::is_same_v<T, bool>
PyObject *argument(T value) {
    return value ? Py_True : Py_False;
}
template <Literal L> PyObject *argument(Name<L>) { return Name<L>::ptr(); }
template <Literal L> PyObject *argument(const Kw<L> &keyword) { return keyword.value.ptr(); }

/// A new tuple of the given names, skipping the null ones; kept for the process.
KX_API PyObject *keyword_names(std::initializer_list<PyObject *> names);

template <class T> PyObject *keyword_name() {
    if constexpr (is_keyword<T>)
        return Keyword<std::remove_cvref_t<T>>::name();
    else
        return nullptr;
}

/// The keyword names of a call, one tuple for each list of argument types, made at the first call with that list.
/// A plain pointer, not a guarded static: making the tuple may start a collection that runs Python code and lets
/// another thread in, which would wait on the guard while holding the interpreter lock; here the second tuple made
/// is dropped instead.
template <class... A> PyObject *keywords_of() {
    if constexpr ((is_keyword<A> || ...)) {
        static PyObject *names = nullptr;
        if (!names) [[unlikely]] {
            PyObject *made = keyword_names({keyword_name<A>()...});
            if (names)
                Py_DECREF(made);
            else
                names = made;
        }
        return names;
    } else {
        return nullptr;
    }
}

template <class... A> constexpr bool keywords_come_last() {
    constexpr bool flags[] = {is_keyword<A>..., false};
    bool seen = false;
    for (size_t i = 0; i < sizeof...(A); ++i) {
        if (flags[i])
            seen = true;
        else if (seen)
            return false;
    }
    return true;
}

/// `callable(*args)` by the callable's own vectorcall, as a compiled call makes it; the new result, or raises as
/// failed at `where`, the call's site.
[[gnu::always_inline]] inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                                   PyObject *keywords, Site where) {
    vectorcallfunc function = PyVectorcall_Function(callable);
    PyObject *result = function ? function(callable, args, nargsf, keywords)
                                : PyObject_Vectorcall(callable, args, nargsf, keywords);
    if (!result) [[unlikely]]
        rethrow_python_error(where);
    return result;
}

/// `callable(*stack[2:])`, `positional` of them by position; stack[0] and stack[1] are free for the callee.
[[gnu::always_inline]] inline PyObject *call_with(nb::handle callable, PyObject **stack, size_t positional,
                                                  PyObject *keywords, Site where) {
    return vectorcall(callable.ptr(), stack + 2, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords, where);
}
/// `function(*stack[2:])`, with `self` first when it is set (the function is then unbound).
[[gnu::always_inline]] inline PyObject *call_with(nb::handle function, nb::handle self, PyObject **stack,
                                                  size_t positional, PyObject *keywords, Site where) {
    if (!self)
        return call_with(function, stack, positional, keywords, where);
    stack[1] = self.ptr();
    return vectorcall(function.ptr(), stack + 1, (positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords,
                      where);
}

/// What a call keeps of an argument, from its forwarded type: a handle to any Python object (a temporary one
/// lives to the end of the full-expression, after the call), anything else by value.
template <class A> struct Kept {
    using type = std::decay_t<A>;
};
template <class A>
    requires std::is_base_of_v<nb::handle, std::remove_cvref_t<A>>
struct Kept<A> {
    using type = nb::handle;
};
template <class A> using kept = typename Kept<A>::type;

/// A call's arguments in order, each as `Kept` keeps it.
template <class... A> struct Arguments;
template <class H> struct Arguments<H> {
    H head;
};
template <class H, class... T> struct Arguments<H, T...> {
    H head;
    Arguments<T...> tail;
};

template <class H, class... T> void fill(PyObject **stack, const Arguments<H, T...> &arguments) {
    *stack = argument(arguments.head);
    if constexpr (sizeof...(T) > 0)
        fill(stack + 1, arguments.tail);
}

template <class... A> constexpr size_t positional_count = sizeof...(A) - (size_t(is_keyword<A>) + ... + 0);

/// The callee as a call keeps it, and where the call is written: the site of the callee, the call's first
/// line, which a failure names, as the interpreter names a call's first line. A looked-up method's object goes
/// first when its function is unbound.
struct Callee {
    Callee(nb::handle callable, Site where = Site::current())
        : function(callable), where(where) {}
    Callee(const Method &found, Site where = Site::current())
        : function(found.function), self(found.self), where(where) {}
    nb::handle function;
    nb::handle self;
    std::source_location where;
};

[[gnu::always_inline]] inline PyObject *call_with(const Callee &callee, PyObject **stack, size_t positional,
                                                  PyObject *keywords) {
    return call_with(callee.function, callee.self, stack, positional, keywords, callee.where);
}

/// A call's callee and arguments, filled in order from the braced list by brace elision, then the call
/// itself. A parenthesised list cannot fill it (it elides no braces): its arguments would be evaluated in no
/// fixed order. All of it is trivially destroyed: when a call fails, g++ 12 destroys twice a member that a
/// conversion made, and here there is nothing to destroy but the list's own temporaries. `Callee` is the
/// callee's own type, so that a call given as another's callee is never taken for that call's parts; the site
/// that its kept form records is read on the error path only.
template <class CalleeType, class... A> struct arguments_go_in_braces {
    Callee callee;
    Arguments<A...> arguments;
    PyObject *result = invoke();  // a new reference, which the call owns from then on

    [[gnu::always_inline]] PyObject *invoke() const {
        PyObject *stack[2 + sizeof...(A)];  // each slot written once
        stack[0] = stack[1] = nullptr;
        fill(stack + 2, arguments);
        return call_with(callee, stack, positional_count<A...>, keywords_of<A...>());
    }
};
template <class CalleeType> struct arguments_go_in_braces<CalleeType> {
    Callee callee;
    PyObject *result = invoke();

    [[gnu::always_inline]] PyObject *invoke() const {
        PyObject *stack[2] = {nullptr, nullptr};
        return call_with(callee, stack, 0, nullptr);
    }
};

/// The object a call is, owning the result its first base made. Made after that base, and nothing after it
/// can fail. Its own constructor: an object left to value-initialisation is zeroed whole first.
template <class Call> class Result : public nb::object {
public:
    Result() noexcept { m_ptr = static_cast<Call *>(this)->result; }
    // Inline on every way out, a failed call's too: the optimiser then keeps a call's parts in registers.
    [[gnu::always_inline]] ~Result() {
        Py_XDECREF(m_ptr);
        m_ptr = nullptr;
    }
};

} // namespace detail

/// `call{callable, args..., kw<"name">(value)...}`: the call, made when the braced list has been evaluated,
/// left to right as the interpreter evaluates a call's arguments. Only braces fix that order, and only
/// braces compile: an aggregate, whose arguments a parenthesised list cannot fill. `callable` is any handle
/// or a looked-up `cached_method(obj, "name"_n)`, evaluated first. The result is the returned object; a failure
/// raises, naming the call's first line.
template <class Callee, class... A>
struct call : detail::arguments_go_in_braces<Callee, A...>, detail::Result<call<Callee, A...>> {
    static_assert(detail::keywords_come_last<A...>(), "keyword arguments follow the positional ones");
    static_assert(!detail::is_deferred<Callee> && !(detail::is_deferred<A> || ...),
                  "an attribute read by nanobind's .attr() would be read late: use cached_attribute()");

    [[gnu::always_inline]] ~call() {}  // as the result's
};
template <class Callee, class... A> call(Callee &&, A &&...) -> call<std::remove_cvref_t<Callee>, detail::kept<A>...>;
// `call{call{f}}` calls what `f()` returns: these beat the copy that a braced list of one such object would
// otherwise deduce, which would call `f` once only.
template <class C, class... A> call(call<C, A...> &&) -> call<call<C, A...>>;
template <class C, class... A> call(call<C, A...> &) -> call<call<C, A...>>;
template <class C, class... A> call(const call<C, A...> &) -> call<call<C, A...>>;

/// What a read gives when `obj.name` cannot be read: the error (raised), nothing when the attribute is missing
/// (no AttributeError is made where the read can tell without one; any other failure raises), or nothing
/// whatever the failure.
enum class OnFailure { raise, nothing_if_missing, nothing };

/// Where objects of one type keep an attribute: while the type is unchanged (its version tag), it has no attribute
/// of the name, or one that a value in the object's dictionary hides (a function), so the object's own dictionary
/// decides, as in the interpreter's attribute cache. Its objects' dictionaries were seen keeping the name's entry
/// at one or two places (dictionaries filled in other orders): an entry is taken from there only when its key is
/// the name itself (see interpreter::dict_value_at), so that a dictionary of another shape, changed, replaced or of
/// another object is read right, and costs a lookup only when the entry lies elsewhere. Or they were seen lacking
/// it, and the type's own value is read, a plain one (of a type without `__get__` that the interpreter made, such
/// as a text), borrowed from the type, which its version tag guards. The shape also answers from the dictionary it
/// last read while that is unchanged (its version tag).
struct AttributeShape {
    static constexpr Py_ssize_t nowhere = PY_SSIZE_T_MAX;  // a place past any dictionary's entries
    PyTypeObject *type = nullptr;  // compared, never read: it may be gone; its version tag guards it
    unsigned int version = 0;
    Py_ssize_t places[2] = {nowhere, nowhere};  // the entry's places in such dictionaries, the first learnt first
    PyObject *class_value = nullptr;  // the type's plain value, when dictionaries were seen lacking the name
    PyObject *dict = nullptr;  // the dictionary last read, never null, and the value while its version tag stands
    uint64_t dict_tag = 0;
    PyObject *value = nullptr;  // borrowed from `dict`, or the class value
};

/// What reads of one attribute name learnt: a shape for each of a few types, so that objects of several classes,
/// or of one class with their dictionaries filled in other orders, each find their entry without a lookup. The
/// first two shapes are checked inline, the others out of line; one of these that serves many reads takes the
/// second's place.
struct AttributeLearnt {
    static constexpr size_t shape_count = 4, inline_count = 2;
    PyObject *name = nullptr;  // the cache's own, kept when it learns
    AttributeShape shapes[shape_count];
    unsigned int hits[shape_count] = {};  // reads that a shape served out of line since the shapes last moved
};
using AttributeCache = NamedCache<AttributeLearnt>;

namespace detail {
/// What the cache answers for `obj` without any lookup, from its first two shapes: the value (borrowed), or null.
[[gnu::always_inline]] inline PyObject *cached_value(PyObject *obj, const AttributeCache &cache) {
    static_assert(AttributeLearnt::inline_count == 2);
    const AttributeLearnt &last = cache.last();
    PyTypeObject *type = Py_TYPE(obj);
    const AttributeShape *shape = last.shapes;
    if (type != shape->type && type != (++shape)->type)
        return nullptr;
    if (!type_unchanged(type, shape->version))
        return nullptr;
    // The type that the cache learnt keeps a dictionary at a fixed offset.
    PyObject *dict = *(PyObject **) ((char *) obj + type->tp_dictoffset);
    if (dict == shape->dict && interpreter::dict_version(dict) == shape->dict_tag)
        return shape->value;
    return dict_value(dict, shape->places[0], shape->places[1], last.name);
}

/// The read when the cache has no answer at once, which it then learns from.
KX_API nb::object read_attribute(nb::handle obj, const AttributeCache &cache, OnFailure on_failure,
                                 std::source_location where);
/// The read of a name known only at run time.
KX_API nb::object read_attribute(nb::handle obj, nb::handle name, OnFailure on_failure, std::source_location where);
} // namespace detail

/// `obj.name` through the cache that the name `L` keeps for the process: how an attribute whose name is known
/// when the code is written is read. A failure names `where`.
template <Literal L>
[[gnu::always_inline]] inline nb::object cached_attribute(nb::handle obj, Name<L>,
                                                          OnFailure on_failure = OnFailure::raise,
                                                          Site where = Site::current()) {
    static constinit AttributeCache cache{Name<L>{}};
    if (PyObject *value = detail::cached_value(obj.ptr(), cache)) [[likely]]
        return nb::borrow(value);
    return detail::read_attribute(obj, cache, on_failure, where);
}

/// `obj.name` read afresh: for a name known only at run time.
inline nb::object uncached_attribute(nb::handle obj, nb::handle name, OnFailure on_failure = OnFailure::raise,
                                     Site where = Site::current()) {
    return detail::read_attribute(obj, name, on_failure, where);
}

namespace detail {
/// The list's own append, which resizes it.
KX_API void append_resizing(nb::handle list, nb::handle item, std::source_location where);
} // namespace detail

/// `list.append(item)` and `list.extend(items)` on a list, without looking the method up.
inline void append(nb::handle list, nb::handle item, Site where = Site::current()) {
    if (!PyList_CheckExact(list.ptr()) || !interpreter::append_in_place(list.ptr(), item.ptr()))
        detail::append_resizing(list, item, where);
}
KX_API void extend(nb::handle list, nb::handle items, Site where = Site::current());

/// `callee(argument)` where a failure is an expected outcome (a validation that fails, say): the result, or an
/// empty object with the error set, which the caller matches and clears or raises, without the cost of a C++
/// exception. The argument is a handle already made: nothing is left to evaluate in any order.
template <class H>
    requires std::same_as<H, nb::handle>
nb::object attempt(const Method &callee, H argument) {
    PyObject *stack[3] = {nullptr, callee.self.ptr(), argument.ptr()};
    size_t bound = callee.self.is_valid();
    return nb::steal(PyObject_Vectorcall(callee.function.ptr(), stack + 2 - bound,
                                         (1 + bound) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

} // namespace kx
