/* runtime/src/generator.cpp: Python generators whose items a C++ step computes */
#include <kerlox_rt/generator.h>
#include <kerlox_rt/calls.h>
#include <memory>
#include <structmember.h>
#include "sites.h"
#include "suspendable.h"
#include "types.h"

namespace kx {

namespace {

struct GeneratorObject {
    PyObject_HEAD
    GeneratorStep *step;             // null once finished
    std::vector<nb::object> *slots;  // null once finished
    PyObject *name;
    PyObject *qualname;
    std::source_location where;      // the definition of the method that made it
    PyObject *frame;                 // the frame last shown as gi_frame; null until asked for, and once finished
    PyObject *weakrefs;
    bool started;
    bool running;                    // a step is under way: it must not be entered again, nor freed
};

/// Drop the step and its state for good.
void finish(GeneratorObject *g) {
    // Taken from the object first: dropping them may run Python code that looks at this generator.
    std::unique_ptr<std::vector<nb::object>> slots(std::exchange(g->slots, nullptr));
    std::unique_ptr<GeneratorStep> step(std::exchange(g->step, nullptr));
    nb::object frame = nb::steal(std::exchange(g->frame, nullptr));
}

/// Finish with the error that is set: no step handles an error, so it ends the generator where it stands.
void end_with_error(GeneratorObject *g) {
    nb::python_error error;
    finish(g);
    error.restore();
    add_traceback_entry(g->qualname, g->where);
    forbid_stop_iteration("generator");
}

bool refuse_while_running(GeneratorObject *g) {
    if (g->running)
        PyErr_SetString(PyExc_ValueError, "generator already executing");
    return g->running;
}

/// The next item, or null: with an error set, or without one at the end.
PyObject *produce(GeneratorObject *g, PyObject *sent) {
    if (refuse_while_running(g) || !g->step)
        return nullptr;
    if (!g->started && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    g->started = true;
    nb::object alive = nb::borrow((PyObject *) g);  // the step may drop the last other reference
    std::optional<nb::object> item;
    bool failed = false;
    {
        Executing executing((PyObject *) g, g->running);
        try {
            GeneratorState state(*g->slots, sent);
            item = (*g->step)(state);
        } catch (...) {
            set_error_from_exception();
            failed = true;
        }
    }
    if (failed) {
        end_with_error(g);
        return nullptr;
    }
    if (item && item->is_valid())
        return item->release().ptr();
    finish(g);
    return nullptr;
}

PyObject *generator_next(PyObject *self) { return produce((GeneratorObject *) self, Py_None); }

PyObject *generator_send(PyObject *self, PyObject *value) {
    PyObject *item = produce((GeneratorObject *) self, value);
    if (!item && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return item;
}

PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *g = (GeneratorObject *) self;
    if (!check_throw_arguments(nargs) ||
        !set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr))
        return nullptr;
    if (refuse_while_running(g))
        return nullptr;
    if (g->step) {  // after the end, the error is only raised
        g->started = true;
        end_with_error(g);
    }
    return nullptr;
}

PyObject *generator_close(PyObject *self, PyObject *) {
    auto *g = (GeneratorObject *) self;
    if (refuse_while_running(g))
        return nullptr;
    finish(g);  // GeneratorExit, raised where it stands, would end it and be swallowed
    Py_RETURN_NONE;
}

void generator_dealloc(PyObject *self) {
    auto *g = (GeneratorObject *) self;
    PyObject_GC_UnTrack(self);
    if (g->weakrefs)
        PyObject_ClearWeakRefs(self);
    finish(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int generator_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = (GeneratorObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->frame);
    if (g->slots)
        for (nb::handle slot : *g->slots)
            Py_VISIT(slot.ptr());
    return 0;
}

int generator_clear(PyObject *self) {
    auto *g = (GeneratorObject *) self;
    if (!g->running)
        finish(g);
    return 0;
}

PyMethodDef generator_methods[] = {
    {"send", (PyCFunction) generator_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) generator_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) generator_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The frame stands where the generator stands: not started (f_lasti -1) or after an item, so that inspect
// tells its state as for a compiled generator. Made only when asked for.
PyObject *get_frame(PyObject *self, void *) {
    auto *g = (GeneratorObject *) self;
    if (!g->step)
        Py_RETURN_NONE;
    return shown_frame(g->frame, g->name, g->where, CO_GENERATOR, g->started);
}

PyObject *get_code(PyObject *self, void *) {
    auto *g = (GeneratorObject *) self;
    return shown_code(g->name, g->where, CO_GENERATOR);
}

// A step delegates to no other iterator.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef generator_getset[] = {
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef generator_members[] = {
    {"__name__", T_OBJECT, offsetof(GeneratorObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GeneratorObject, qualname), READONLY, nullptr},
    {"gi_running", T_BOOL, offsetof(GeneratorObject, running), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject *generator_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object %S at %p>", ((GeneratorObject *) self)->qualname, self);
}

PyType_Slot generator_slots[] = {
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) generator_next},
    {Py_tp_dealloc, (void *) generator_dealloc},
    {Py_tp_traverse, (void *) generator_traverse},
    {Py_tp_clear, (void *) generator_clear},
    {Py_tp_repr, (void *) generator_repr},
    {Py_tp_methods, generator_methods},
    {Py_tp_members, generator_members},
    {Py_tp_getset, generator_getset},
    {0, nullptr}};

PyType_Spec generator_spec = {"kerlox_runtime.generator", sizeof(GeneratorObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, generator_slots};

} // namespace

/// The type, registered as a Generator.
PyTypeObject *new_generator_type(const Namespace &ns) {
    nb::object made = nb::steal(PyType_FromSpec(&generator_spec));
    if (!made.is_valid())
        rethrow_python_error();
    call{method(ns.import_name("collections.abc", "Generator"), "register"_n), made};
    return (PyTypeObject *) made.release().ptr();
}

nb::object make_generator(GeneratorStep step, std::vector<nb::object> slots, CoroutineNames names) {
    auto *g = PyObject_GC_New(GeneratorObject, runtime_types.generator);
    if (!g)
        rethrow_python_error();
    g->step = new GeneratorStep(std::move(step));
    g->slots = new std::vector<nb::object>(std::move(slots));
    g->name = Py_NewRef(names.name);
    g->qualname = Py_NewRef(names.qualname);
    g->where = names.where;
    g->frame = nullptr;
    g->weakrefs = nullptr;
    g->started = g->running = false;
    PyObject_GC_Track((PyObject *) g);
    return nb::steal((PyObject *) g);
}

} // namespace kx
