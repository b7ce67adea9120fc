/* runtime/src/function.cpp: the callable type of the system's functions and methods */
#include <kerlox_rt/function.h>
#include <memory>
#include <optional>
#include <structmember.h>
#include "binding.h"
#include "sites.h"
#include "types.h"


namespace kx {

namespace {

/// A function's definition with its parameters prepared for binding.
struct Compiled {
    explicit Compiled(FunctionSpec given)
        : definition(std::move(given)), binder(definition),
          positional_count(binder.all_positional() ? binder.size() : SIZE_MAX) {}
    FunctionSpec definition;
    Binder binder;
    size_t positional_count;  // calls giving this many arguments by position need no binding; none if keyword-only
};

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *keyword_names);

} // namespace

/// What a function object holds.
struct Function {
    Function(std::unique_ptr<Compiled> compiled, nb::object dict, nb::object closure) noexcept
        : compiled(std::move(compiled)), dict(std::move(dict)), closure(std::move(closure)) {}

    vectorcallfunc vectorcall = function_vectorcall;
    Owned<Compiled> compiled;
    nb::object dict;       // __dict__, also holds the writable dunder texts
    nb::object closure;    // tuple of what the body refers to; null once cleared by the collector
    PyObject *weakrefs = nullptr;

    // A default may refer back to the function (through a class that holds it): the collector sees the defaults.
    int traverse(const Visit &visit) const {
        if (int stop = visit(dict, closure))
            return stop;
        for (const Param &p : compiled->definition.params)
            if (int stop = visit(p.default_value))
                return stop;
        return 0;
    }

    /// Drop what may hold a cycle; a call is refused after. The body and its parameters stay until the end, as a
    /// coroutine that the function made may still refer to what the body captured.
    void clear() {
        nb::object gone_dict = std::move(dict), gone_closure = std::move(closure);
        for (Param &p : compiled->definition.params)
            nb::object gone = std::move(p.default_value);
    }
};

namespace {

using FunctionObject = Object<Function>;

nb::handle attribute(const Function &f, const char *name) {
    PyObject *value = PyDict_GetItemString(f.dict.ptr(), name);  // borrowed
    return value ? value : Py_None;
}

static_assert(sizeof(nb::handle) == sizeof(PyObject *) && std::is_standard_layout_v<nb::handle>,
              "the call's argument array is read as handles");

PyObject *run_body(nb::handle function, const Compiled &compiled, const nb::handle *slots, size_t count) {
    try {
        Args values(slots, count, function);
        return compiled.definition.body(values).release().ptr();
    } catch (...) {
        set_error_from_exception();
        // The error leaves the body as it leaves a Python function's frame: with an entry of its own.
        add_traceback_entry(attribute(FunctionObject::of(function.ptr()), "__qualname__").ptr(),
                            compiled.definition.where);
        return nullptr;
    }
}

/// A call that names arguments, leaves some to their defaults or gives too many: bound into slots first;
/// binding errors are set and returned, not thrown.
[[gnu::noinline]] PyObject *bind_and_run(nb::handle function, const Compiled &compiled, PyObject *const *args,
                                         size_t nargsf, PyObject *keyword_names) {
    constexpr size_t on_stack = 12;
    size_t count = compiled.binder.size();
    nb::handle stack_slots[on_stack];
    std::vector<nb::handle> heap_slots(count > on_stack ? count : 0);
    nb::handle *slots = count > on_stack ? heap_slots.data() : stack_slots;
    if (!compiled.binder.bind(args, nargsf, keyword_names, slots, function))
        return nullptr;
    return run_body(function, compiled, slots, count);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *keyword_names) {
    const Function &f = FunctionObject::of(self);
    if (!f.closure) {
        // Only the collector clears a function, and only one that nothing can reach any more.
        PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
        return nullptr;
    }
    // A call by vectorcall skips the guard that the interpreter's tp_call path passes: without it, a native
    // method reaching itself again with no Python frame between would overflow the C stack. The same count
    // and check as Py_EnterRecursiveCall, inline.
    PyThreadState *thread = PyThreadState_Get();
    if (!interpreter::enter_recursive_call(thread, " while calling a Python object"))
        return nullptr;
    const Compiled &compiled = *f.compiled;
    size_t given = (size_t) PyVectorcall_NARGS(nargsf);
    PyObject *result;
    // Every parameter given by position, as most calls give them: the call's own arguments are the slots (a
    // handle is laid out as the pointer it holds).
    if (!keyword_names && given == compiled.positional_count)
        result = run_body(self, compiled, reinterpret_cast<const nb::handle *>(args), given);
    else
        result = bind_and_run(self, compiled, args, nargsf, keyword_names);
    interpreter::leave_recursive_call(thread);
    return result;
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %S at %p>", attribute(FunctionObject::of(self), "__qualname__").ptr(),
                                self);
}

/// A built-in function's reduction, its qualified name: a copy is the function itself, and a pickle refers to
/// it by module and name. Read at the call, since `__qualname__` is writable.
PyObject *function_reduce(PyObject *self, PyObject *) {
    PyObject *dict = FunctionObject::of(self).dict.ptr();
    PyObject *qualname = dict ? PyDict_GetItemWithError(dict, "__qualname__"_n.ptr()) : nullptr;  // borrowed
    if (!qualname && !PyErr_Occurred())
        PyErr_SetString(PyExc_AttributeError, "__qualname__");
    return Py_XNewRef(qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

template <class Make> PyObject *getter(PyObject *self, Make make) {
    try {
        return make(FunctionObject::of(self)).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *get_defaults(PyObject *self, void *) {
    return getter(self, [](const Function &f) -> nb::object {
        nb::list defaults;
        for (const Param &p : f.compiled->definition.params)
            if (p.kind == Param::positional && p.default_value.is_valid())
                defaults.append(p.default_value);
        return defaults.size() ? nb::object(nb::tuple(defaults)) : nb::none();
    });
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    return getter(self, [](const Function &f) -> nb::object {
        nb::dict defaults;
        for (const Param &p : f.compiled->definition.params)
            if (p.kind == Param::keyword_only && p.default_value.is_valid())
                defaults[p.name.c_str()] = p.default_value;
        return defaults.size() ? nb::object(defaults) : nb::none();
    });
}

PyObject *get_annotations(PyObject *self, void *) {
    return getter(self, [](const Function &f) -> nb::object {
        const FunctionSpec &definition = f.compiled->definition;
        nb::dict notes;
        for (const Param &p : definition.params)
            if (!p.annotation.empty())
                notes[p.name.c_str()] = nb::str(p.annotation.c_str());
        if (!definition.returns.empty())
            notes["return"] = nb::str(definition.returns.c_str());
        return notes;
    });
}

PyObject *get_signature(PyObject *self, void *) {
    return getter(self, [](const Function &f) -> nb::object {
        nb::object Parameter = runtime_import("inspect", "Parameter"), empty = Parameter.attr("empty");
        const FunctionSpec &definition = f.compiled->definition;
        nb::list params;
        for (const Param &p : definition.params) {
            nb::object kind = Parameter.attr(p.kind == Param::positional ? "POSITIONAL_OR_KEYWORD"
                                                                         : "KEYWORD_ONLY");
            params.append(Parameter(p.name.c_str(), kind,
                                    nb::arg("default") = p.default_value.is_valid() ? p.default_value : empty,
                                    nb::arg("annotation") = p.annotation.empty()
                                                                ? empty
                                                                : nb::object(nb::str(p.annotation.c_str()))));
        }
        nb::object returns = definition.returns.empty() ? empty : nb::object(nb::str(definition.returns.c_str()));
        return runtime_import("inspect", "Signature")(params, nb::arg("return_annotation") = returns);
    });
}

PyGetSetDef function_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, state.dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

} // namespace

RuntimeType<Function> new_function_type() {
    return make_type<Function>("kerlox_runtime.function",
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR,
                               {{Py_tp_descr_get, (void *) function_descr_get},
                                {Py_tp_repr, (void *) function_repr},
                                {Py_tp_methods, function_methods},
                                {Py_tp_getset, function_getset},
                                {Py_tp_members, function_members}});
}

nb::object make_function(FunctionSpec definition, nb::handle module_name, const std::string &qualname) {
    bool is_coroutine = definition.is_coroutine;
    nb::object dict = nb::steal(PyDict_New());
    dict["__name__"] = nb::str(definition.name.c_str());
    dict["__qualname__"] = nb::str(qualname.c_str());
    dict["__module__"] = module_name;
    dict["__doc__"] = definition.doc.empty() ? nb::none() : nb::object(nb::str(definition.doc.c_str()));
    // Kept in __dict__ so that abc.abstractmethod can set it too.
    if (definition.is_abstract)
        dict["__isabstractmethod__"] = true;
    if (is_coroutine)
        dict["_is_coroutine"] = runtime_import("asyncio.coroutines", "_is_coroutine");

    // The closure moves to a tuple of the function object, where the collector sees it.
    nb::object closure = nb::steal(PyTuple_New((Py_ssize_t) definition.closure.size()));
    if (!closure.is_valid())
        rethrow_python_error();
    for (size_t i = 0; i < definition.closure.size(); ++i)
        PyTuple_SET_ITEM(closure.ptr(), (Py_ssize_t) i, definition.closure[i].release().ptr());
    definition.closure.clear();
    return make_object(runtime_types.function, std::make_unique<Compiled>(std::move(definition)), std::move(dict),
                       std::move(closure));
}

} // namespace kx
