/* runtime/src/generator.cpp: Python generators whose items a C++ step computes */
#include <kerlox_rt/generator.h>
#include <kerlox_rt/calls.h>
#include <memory>
#include <structmember.h>
#include "sites.h"
#include "suspendable.h"
#include "types.h"

namespace kx {

/// What a generator object holds.
struct Generator {
    /// What it works with until it finishes.
    struct Work {
        GeneratorStep step;
        std::vector<nb::object> slots;
    };

    Generator(std::unique_ptr<Work> work, nb::handle function, const Maker &maker) noexcept
        : work(std::move(work)), face(function, maker) {}
    ~Generator() { finish(); }

    Owned<Work> work;             // none once finished
    Face face;
    PyObject *weakrefs = nullptr;
    bool started = false;
    bool running = false;         // a step is under way: it must not be entered again, nor freed

    int traverse(const Visit &visit) const {
        if (int stop = face.traverse(visit))
            return stop;
        if (work)
            for (const nb::object &slot : work->slots)
                if (int stop = visit(slot))
                    return stop;
        return 0;
    }

    void clear() {
        if (!running)
            finish();
    }

    /// Drop the step and its state for good.
    void finish() {
        // Taken from the object first: dropping them may run Python code that looks at this generator.
        std::unique_ptr<Work> gone_work = work.take();
        nb::object gone_frame = face.release_frame();
    }

    Standing standing() const { return standing_of(running, started); }
};

namespace {

using GeneratorObject = Object<Generator>;

/// Finish with the error that is set, which failed at `at` (no line: where is not known): no step handles an error,
/// so it ends the generator where it stands.
void end_with_error(Generator &g, std::source_location at) {
    nb::python_error error;
    g.finish();
    error.restore();
    add_traceback_entry(g.face.function, at);
    forbid_stop_iteration("generator");
}

bool refuse_while_running(const Generator &g) {
    if (g.running)
        PyErr_SetString(PyExc_ValueError, "generator already executing");
    return g.running;
}

/// The next item, or null: with an error set, or without one at the end.
PyObject *produce(PyObject *self, PyObject *sent) {
    Generator &g = GeneratorObject::of(self);
    if (refuse_while_running(g) || !g.work)
        return nullptr;
    if (!g.started && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    g.started = true;
    nb::object alive = nb::borrow(self);  // the step may drop the last other reference
    std::optional<nb::object> item;
    bool failed = false;
    std::source_location failed_at;
    {
        Executing executing(self, g.running, g.face, nullptr);
        try {
            GeneratorState state(g.work->slots, sent);
            item = g.work->step(state);
        } catch (const abi::__forced_unwind &) {
            throw;
        } catch (...) {
            failed_at = failure_site();
            set_error_from_exception();
            failed = true;
        }
    }
    if (failed) {
        end_with_error(g, failed_at);
        return nullptr;
    }
    if (item && item->is_valid())
        return item->release().ptr();
    g.finish();
    return nullptr;
}

PyObject *generator_next(PyObject *self) { return produce(self, Py_None); }

PyObject *generator_send(PyObject *self, PyObject *value) {
    PyObject *item = produce(self, value);
    if (!item && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return item;
}

PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Generator &g = GeneratorObject::of(self);
    if (!check_throw_arguments(nargs) ||
        !set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr))
        return nullptr;
    if (refuse_while_running(g))
        return nullptr;
    if (g.work) {  // after the end, the error is only raised
        g.started = true;
        end_with_error(g, std::source_location());
    }
    return nullptr;
}

PyObject *generator_close(PyObject *self, PyObject *) {
    Generator &g = GeneratorObject::of(self);
    if (refuse_while_running(g))
        return nullptr;
    g.finish();  // GeneratorExit, raised where it stands, would end it and be swallowed
    Py_RETURN_NONE;
}

PyMethodDef generator_methods[] = {
    {"send", (PyCFunction) generator_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)(void)) generator_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction) generator_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

/// Its frame was cleared (frame.clear()) while it could still run: it ends there, as 3.10 closes a generator
/// whose frame is cleared.
void generator_frame_cleared(PyObject *self) {
    Generator &g = GeneratorObject::of(self);
    if (!g.running)
        g.finish();
}

// Its one frame stands where the generator stands: not started (f_lasti -1) or after an item, so that inspect
// tells its state as for a compiled generator.
PyObject *get_frame(PyObject *self, void *) {
    Generator &g = GeneratorObject::of(self);
    if (!g.work)
        Py_RETURN_NONE;
    return g.face.show(self, generator_frame_cleared, std::source_location(), g.standing(),
                       [&g] { return bool(g.work); });
}

// A step delegates to no other iterator.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef generator_getset[] = {
    {"__name__", get_name<Generator, &Face::name>, set_name<Generator, &Face::name>, nullptr, (void *) "__name__"},
    {"__qualname__", get_name<Generator, &Face::qualname>, set_name<Generator, &Face::qualname>, nullptr,
     (void *) "__qualname__"},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {"gi_code", get_code<Generator>, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef generator_members[] = {
    {"gi_running", T_BOOL, offsetof(GeneratorObject, state.running), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject *generator_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object %S at %p>", GeneratorObject::of(self).face.qualname.ptr(), self);
}

} // namespace

/// The type, registered as a Generator.
RuntimeType<Generator> new_generator_type(const Namespace &ns) {
    RuntimeType<Generator> made = make_type<Generator>("kerlox_runtime.generator", Py_TPFLAGS_DEFAULT,
                                                       {{Py_tp_iter, (void *) PyObject_SelfIter},
                                                        {Py_tp_iternext, (void *) generator_next},
                                                        {Py_tp_repr, (void *) generator_repr},
                                                        {Py_tp_methods, generator_methods},
                                                        {Py_tp_members, generator_members},
                                                        {Py_tp_getset, generator_getset}});
    nb::object type = nb::steal((PyObject *) made.type);
    call{cached_method(ns.import_name("collections.abc", "Generator"), "register"_n), type};
    type.release();
    return made;
}

nb::object make_generator(GeneratorStep step, std::vector<nb::object> slots, Args &made_by) {
    nb::handle function = made_by.function();
    if (!is_function(function))
        raise(PyExc_SystemError, "a generator is made by a call of a runtime function");
    return make_object(runtime_types.generator,
                       std::make_unique<Generator::Work>(Generator::Work{std::move(step), std::move(slots)}),
                       function, maker_of(function));
}

} // namespace kx
