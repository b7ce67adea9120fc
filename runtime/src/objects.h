/* runtime/src/objects.h: the runtime's object types: the interpreter's header, then one C++ state (inside the
   runtime) */
#pragma once
#include <kerlox_rt/errors.h>
#include <structmember.h>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>
#ifdef KERLOX_SANITIZE_BUILD
#include <sanitizer/asan_interface.h>
#endif

namespace kx {

/// Shows the collector the Python objects a state holds; null ones are passed over.
class Visit {
public:
    Visit(visitproc visit, void *arg) : visit_(visit), arg_(arg) {}
    /// Visit each of `objects` in turn; the first nonzero result ends the traversal and is returned.
    template <class... Objects> int operator()(const Objects &...objects) const {
        int stop = 0;
        (void) ((stop = one(objects)) || ...);
        return stop;
    }

private:
    int one(nb::handle object) const { return object.ptr() ? visit_(object.ptr(), arg_) : 0; }
    visitproc visit_;
    void *arg_;
};

/// An object of one of the runtime's types: the interpreter's header, then everything the object holds in one
/// C++ struct, made right after the memory and destroyed in tp_dealloc. Its members are owning handles, owners of
/// what is made apart (Owned, InPlace) and plain values, so that a new one is set, shown to the collector, cleared
/// and released in that struct alone.
///
/// A state that may hold a cycle takes part in collection: `int traverse(const Visit &) const` visits every
/// Python object it holds, and `void clear()`, where it has one, drops them, each taken from the state before it
/// is dropped (a drop may run Python code that looks at the object). It is standard layout, as the interpreter
/// reads some of its members in place (offsetof).
template <class State> struct Object {
    PyObject_HEAD
    State state;

    static State &of(PyObject *self) { return reinterpret_cast<Object *>(self)->state; }
    static PyObject *owner(State &state) {
        return reinterpret_cast<PyObject *>(reinterpret_cast<char *>(&state) - offsetof(Object, state));
    }
};

/// A state that holds other objects shows them to the collector: `int traverse(const Visit &) const`.
template <class State>
concept Traversed = requires(const State &shown, const Visit &visit) {
    { shown.traverse(visit) } -> std::same_as<int>;
};

/// A state that may itself break a cycle also drops what it holds: `void clear()`. One that only points into a
/// cycle that another member breaks has no clear, as the interpreter's coroutine wrapper has none, so that no
/// method ever meets it emptied.
template <class State>
concept Collected = Traversed<State> && requires(State &state) { state.clear(); };

/// A state whose object is finalized before it goes (PEP 442): `static void finalize(PyObject *self)`.
template <class State>
concept Finalized = requires(PyObject *self) { State::finalize(self); };

/// A state with `PyObject *weakrefs`, the interpreter's list, can be weakly referred to.
template <class State>
concept WeaklyReferred = requires(State &state) {
    { state.weakrefs } -> std::same_as<PyObject *&>;
};

/// A state with `vectorcallfunc vectorcall` is called through it.
template <class State>
concept Vectorcalled = requires(State &state) {
    { state.vectorcall } -> std::same_as<vectorcallfunc &>;
};

/// A state whose objects are made and freed often keeps up to `kept_for_reuse` freed ones' memory for the next,
/// as the interpreter keeps some of its own small objects.
template <class State>
concept Reused = requires {
    { State::kept_for_reuse } -> std::convertible_to<size_t>;
};

/// A member made in place whose own type is not standard layout (the coroutine's driver holds an exception,
/// which has virtual functions), so that the state holding it still is.
template <class T> class InPlace {
public:
    InPlace() noexcept { new (storage_) T(); }
    ~InPlace() { get().~T(); }
    InPlace(const InPlace &) = delete;
    InPlace &operator=(const InPlace &) = delete;
    T &get() noexcept { return *std::launder(reinterpret_cast<T *>(storage_)); }
    const T &get() const noexcept { return *std::launder(reinterpret_cast<const T *>(storage_)); }
    T *operator->() noexcept { return &get(); }
    const T *operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

/// The sole owner of a `T` made apart from the object, or of none: std::unique_ptr is not standard layout with
/// every compiler.
template <class T> class Owned {
public:
    explicit Owned(std::unique_ptr<T> made) noexcept : made_(made.release()) {}
    ~Owned() { delete made_; }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    explicit operator bool() const noexcept { return made_ != nullptr; }
    T *operator->() const noexcept { return made_; }
    T &operator*() const noexcept { return *made_; }
    /// Take it from the object, which owns none after.
    std::unique_ptr<T> take() noexcept { return std::unique_ptr<T>(std::exchange(made_, nullptr)); }

private:
    T *made_;
};

/// The setter of a `__name__` or `__qualname__` kept in `slot`: texts only, never deleted (`what` names the
/// attribute in the error), as for the interpreter's functions, coroutines and generators.
inline int set_name_text(nb::object &slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    nb::object gone = std::exchange(slot, nb::borrow(value));
    return 0;
}

/// One of the runtime's types, whose objects hold a `State`: made when the first module starts and kept for the
/// process (a plain pointer; null until made).
template <class State> struct RuntimeType {
    PyTypeObject *type;
};

namespace detail {

/// Freed objects of a reused state, their memory kept as it was allocated; made and freed only with the
/// interpreter lock held. The sanitizer build poisons a kept one until it is handed out again, so that a use of a
/// freed object is still reported.
template <class State> struct KeptObjects {
    static inline PyObject *kept[Reused<State> ? State::kept_for_reuse : 1];
    static inline size_t count = 0;
#ifdef KERLOX_SANITIZE_BUILD
    static void keep(PyObject *self) { ASAN_POISON_MEMORY_REGION(self, sizeof(Object<State>)); }
    static void hand_out(PyObject *self) { ASAN_UNPOISON_MEMORY_REGION(self, sizeof(Object<State>)); }
#else
    static void keep(PyObject *) {}
    static void hand_out(PyObject *) {}
#endif
};

/// Give `type`, just made, the runtime's metatype (made first if need be): the type's `__module__` is then the
/// runtime's, whatever its instances' own `__module__` is (a function's), as for the interpreter's own types.
void adopt_metatype(PyTypeObject *type);

template <class State> void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    State &state = Object<State>::of(self);
    if constexpr (Traversed<State>)
        PyObject_GC_UnTrack(self);
    if constexpr (WeaklyReferred<State>)
        if (state.weakrefs)
            PyObject_ClearWeakRefs(self);
    if constexpr (Finalized<State>) {
        // The finalizer sees a tracked object, and may bring it back to life.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0)
            return;
        PyObject_GC_UnTrack(self);
    }
    state.~State();
    if constexpr (Reused<State>) {
        if (KeptObjects<State>::count < State::kept_for_reuse) {
            KeptObjects<State>::kept[KeptObjects<State>::count++] = self;
            KeptObjects<State>::keep(self);
            Py_DECREF(type);
            return;
        }
    }
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

/// A kept object of `type` made anew (its header only: the state is made by the caller), or null when none is kept.
template <class State> Object<State> *take_kept(PyTypeObject *type) {
    if constexpr (Reused<State>) {
        if (KeptObjects<State>::count) {
            PyObject *kept = KeptObjects<State>::kept[--KeptObjects<State>::count];
            KeptObjects<State>::hand_out(kept);
            PyObject_Init(kept, type);  // takes a reference to the type, as a new object does
            return reinterpret_cast<Object<State> *>(kept);
        }
    }
    return nullptr;
}

template <class State> int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return Object<State>::of(self).traverse(Visit(visit, arg));
}

template <class State> int clear(PyObject *self) {
    Object<State>::of(self).clear();
    return 0;
}

} // namespace detail

/// Make the type `name` (a literal: the type keeps pointing at it) for objects of `State`, with `slots` and those
/// the state gives: tp_dealloc; tp_traverse (and tp_clear where the state has one), which flag it for the
/// collector, when it takes part in collection; tp_finalize when it is finalized; weak references and the call by
/// vectorcall when it has their members. Only the runtime makes its objects, whole: Python can neither create one
/// (the interpreter's "cannot create ... instances") nor change the type.
template <class State>
RuntimeType<State> make_type(const char *name, unsigned long flags, std::initializer_list<PyType_Slot> slots) {
    static_assert(std::is_standard_layout_v<Object<State>>, "the interpreter reads the object's members in place");
    static_assert(!Finalized<State> || Traversed<State>, "a finalizer runs on an object that the collector tracks");
    static_assert(!Finalized<State> || !Reused<State>, "a kept object would keep its mark of a finalizer that ran");
    std::vector<PyType_Slot> all;
    std::vector<PyMemberDef> members;  // copied into the type as it is made
    for (const PyType_Slot &slot : slots)
        if (slot.slot == Py_tp_members)
            for (auto *member = (const PyMemberDef *) slot.pfunc; member->name; ++member)
                members.push_back(*member);
        else
            all.push_back(slot);
    all.push_back({Py_tp_dealloc, (void *) detail::dealloc<State>});
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    if constexpr (Traversed<State>) {
        all.push_back({Py_tp_traverse, (void *) detail::traverse<State>});
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    if constexpr (Collected<State>)
        all.push_back({Py_tp_clear, (void *) detail::clear<State>});
    if constexpr (Finalized<State>)
        all.push_back({Py_tp_finalize, (void *) State::finalize});
    if constexpr (WeaklyReferred<State>)
        members.push_back({"__weaklistoffset__", T_PYSSIZET, offsetof(Object<State>, state.weakrefs), READONLY});
    if constexpr (Vectorcalled<State>) {
        members.push_back({"__vectorcalloffset__", T_PYSSIZET, offsetof(Object<State>, state.vectorcall), READONLY});
        all.push_back({Py_tp_call, (void *) PyVectorcall_Call});
        flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    }
    if (!members.empty()) {
        members.push_back({});
        all.push_back({Py_tp_members, members.data()});
    }
    all.push_back({0, nullptr});
    PyType_Spec shape = {name, (int) sizeof(Object<State>), 0, (unsigned) flags, all.data()};
    auto *type = (PyTypeObject *) PyType_FromSpec(&shape);
    if (!type)
        rethrow_python_error();
    detail::adopt_metatype(type);
    return {type};
}

/// A new object of `type`, its state made from `parts`. Whatever may fail is made before, into the parts: the state
/// is made after the memory, where a failure would leave the object half made.
template <class State, class... Parts> nb::object make_object(RuntimeType<State> type, Parts &&...parts) {
    static_assert(std::is_nothrow_constructible_v<State, Parts &&...>,
                  "make what may fail before the object, and hand it to the state");
    Object<State> *made = detail::take_kept<State>(type.type);
    if (!made) {
        if constexpr (Traversed<State>)
            made = PyObject_GC_New(Object<State>, type.type);
        else
            made = PyObject_New(Object<State>, type.type);
    }
    if (!made)
        rethrow_python_error();
    new (&made->state) State(std::forward<Parts>(parts)...);
    if constexpr (Traversed<State>)
        PyObject_GC_Track((PyObject *) made);
    return nb::steal((PyObject *) made);
}

} // namespace kx
