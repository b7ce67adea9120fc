/* runtime/src/startup.cpp: the runtime's types, made when the first module starts */
#include "types.h"
#include <kerlox_rt/held.h>

namespace kx {

RuntimeTypes runtime_types = {};

namespace detail {
__thread HeldLink *running_held_list = nullptr;
}

namespace {

/// Keep the first type made for `slot`: another thread may have made one while this one was being made.
template <class State, class Make> void keep(RuntimeType<State> &slot, Make make) {
    if (slot.type)
        return;
    RuntimeType<State> made = make();
    if (slot.type)
        Py_DECREF(made.type);
    else
        slot = made;
}

} // namespace

namespace detail {

namespace {

PyObject *metatype_module(PyObject *, void *) { return PyUnicode_FromString("kerlox_runtime"); }

/// A class statement whose bases include a runtime type comes here, the metatype being the most derived: refused
/// as the interpreter refuses a base it cannot derive from. Any other call is refused as for any runtime type.
PyObject *metatype_new(PyTypeObject *, PyObject *args, PyObject *) {
    PyObject *bases = PyTuple_GET_SIZE(args) == 3 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    if (bases && PyTuple_Check(bases))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
            PyObject *base = PyTuple_GET_ITEM(bases, i);
            if (PyType_Check(base) && !PyType_HasFeature((PyTypeObject *) base, Py_TPFLAGS_BASETYPE))
                return PyErr_Format(PyExc_TypeError, "type '%.100s' is not an acceptable base type",
                                    ((PyTypeObject *) base)->tp_name);
        }
    return PyErr_Format(PyExc_TypeError, "cannot create 'kerlox_runtime.type' instances");
}

PyGetSetDef metatype_getset[] = {{"__module__", metatype_module, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

/// The metatype of the runtime's types: `type` with the types' `__module__`. Made by the first type that needs
/// it and kept for the process.
PyTypeObject *metatype = nullptr;

PyTypeObject *runtime_metatype() {
    if (metatype)
        return metatype;
    // Not Py_TPFLAGS_DISALLOW_INSTANTIATION: a class statement calls the most derived metatype's tp_new unchecked.
    PyType_Slot slots[] = {{Py_tp_getset, metatype_getset}, {Py_tp_new, (void *) metatype_new}, {0, nullptr}};
    PyType_Spec shape = {"kerlox_runtime.type", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    nb::object bases = nb::make_tuple(nb::handle((PyObject *) &PyType_Type));
    auto *made = (PyTypeObject *) PyType_FromSpecWithBases(&shape, bases.ptr());
    if (!made)
        rethrow_python_error();
    if (metatype)  // made meanwhile by another thread, which a collection let in
        Py_DECREF(made);
    else
        metatype = made;
    return metatype;
}

} // namespace

void adopt_metatype(PyTypeObject *type) {
    PyTypeObject *meta = runtime_metatype();
    // A heap type's instances own a reference to it; the type made by PyType_FromSpec has `type`, static.
    Py_SET_TYPE(type, (PyTypeObject *) Py_NewRef((PyObject *) meta));
    PyType_Modified(type);
}

} // namespace detail

void start_runtime(const Namespace &ns) {
    keep(runtime_types.function, new_function_type);
    keep(runtime_types.coroutine, new_coroutine_type);
    keep(runtime_types.coroutine_wait, new_coroutine_wait_type);
    keep(runtime_types.generator, [&] { return new_generator_type(ns); });
    keep(runtime_types.attribute_key, new_attribute_key_type);
    keep(runtime_types.frame_tie, new_frame_tie_type);
}

} // namespace kx
