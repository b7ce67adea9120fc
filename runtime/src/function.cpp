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
    Function(std::unique_ptr<Compiled> compiled, nb::object name, nb::object qualname, nb::object code,
             nb::object code_name, nb::object module, nb::object doc, const Namespace &ns, nb::object dict,
             nb::object closure) noexcept
        : compiled(std::move(compiled)), name(std::move(name)), qualname(std::move(qualname)), code(std::move(code)),
          code_name(std::move(code_name)), module(std::move(module)), doc(std::move(doc)),
          globals(nb::borrow(ns.globals())), builtins(nb::borrow(ns.builtins())), dict(std::move(dict)),
          closure(std::move(closure)) {}

    vectorcallfunc vectorcall = function_vectorcall;
    Owned<Compiled> compiled;
    // Texts and a code object: they stay to the end, so every reader finds them. The names are shown to the
    // collector, as a name may be set to an object of a str subclass that refers back.
    nb::object name;       // __name__ and __qualname__: texts only, as a Python function's
    nb::object qualname;
    nb::object code;       // __code__
    nb::object code_name;  // the name it was defined with (its code's), interned
    nb::object module;     // __module__ and __doc__: any object, as a Python function's; None when deleted
    nb::object doc;
    // What its body reaches through its namespace, held here where the collector sees it, as a Python function
    // holds its globals.
    nb::object globals;
    nb::object builtins;
    nb::object dict;       // __dict__, made when first asked for (or for __isabstractmethod__)
    nb::object closure;    // tuple of what the body refers to; null once cleared by the collector
    PyObject *weakrefs = nullptr;

    // A default may refer back to the function (through a class that holds it): the collector sees the defaults.
    int traverse(const Visit &visit) const {
        if (int stop = visit(name, qualname, module, doc, globals, builtins, dict, closure))
            return stop;
        for (const Param &p : compiled->definition.params)
            if (int stop = visit(p.default_value))
                return stop;
        return 0;
    }

    /// Drop what may hold a cycle, the parameters' defaults included; a call is refused after. The body stays until
    /// the end, as a coroutine that the function made may still refer to what the body captured.
    void clear() {
        nb::object gone_module = std::move(module), gone_doc = std::move(doc), gone_globals = std::move(globals);
        nb::object gone_builtins = std::move(builtins), gone_dict = std::move(dict);
        nb::object gone_closure = std::move(closure);
        for (Param &p : compiled->definition.params)
            nb::object gone = std::move(p.default_value);
    }
};

namespace {

using FunctionObject = Object<Function>;

static_assert(sizeof(nb::handle) == sizeof(PyObject *) && std::is_standard_layout_v<nb::handle>,
              "the call's argument array is read as handles");

PyObject *run_body(nb::handle function, const Compiled &compiled, const nb::handle *slots, size_t count) {
    try {
        Args values(slots, count, function);
        return compiled.definition.body(values).release().ptr();
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        std::source_location failed = failure_site();
        set_error_from_exception();
        // The error leaves the body as it leaves a Python function's frame: with an entry of its own.
        add_traceback_entry(function, failed);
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
    // and check as Py_EnterRecursiveCall.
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
    return PyUnicode_FromFormat("<function %U at %p>", FunctionObject::of(self).qualname.ptr(), self);
}

/// A built-in function's reduction, its qualified name: a copy is the function itself, and a pickle refers to
/// it by module and name. Read at the call, since `__qualname__` is writable.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(FunctionObject::of(self).qualname.ptr()); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

template <class Make> PyObject *getter(PyObject *self, Make make) {
    try {
        return make(FunctionObject::of(self)).release().ptr();
    } catch (const abi::__forced_unwind &) {
        throw;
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

/// `__name__` and `__qualname__`: texts, set to texts only, never deleted, as a Python function's.
template <nb::object Function::*text> PyObject *get_text(PyObject *self, void *) {
    return Py_NewRef((FunctionObject::of(self).*text).ptr());
}
template <nb::object Function::*text> int set_text(PyObject *self, PyObject *value, void *closure) {
    return set_name_text(FunctionObject::of(self).*text, value, (const char *) closure);
}

PyObject *get_code(PyObject *self, void *) { return Py_NewRef(FunctionObject::of(self).code.ptr()); }

/// asyncio's mark of a coroutine function, and False otherwise, as a compiled function answers: read from the
/// type, so that functools.wraps, which copies `__dict__`, does not hand it to a wrapper.
PyObject *get_is_coroutine(PyObject *self, void *) {
    return getter(self, [](const Function &f) -> nb::object {
        if (!f.compiled->definition.is_coroutine)
            return nb::bool_(false);
        return runtime_import("asyncio.coroutines", interpreter::is_coroutine_mark);
    });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_text<&Function::name>, set_text<&Function::name>, nullptr, (void *) "__name__"},
    {"__qualname__", get_text<&Function::qualname>, set_text<&Function::qualname>, nullptr, (void *) "__qualname__"},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {interpreter::is_coroutine_mark, get_is_coroutine, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, state.module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, state.doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, state.globals), READONLY, nullptr},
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

bool is_function(nb::handle object) { return Py_TYPE(object.ptr()) == runtime_types.function.type; }

/// The flag of the code of a function that makes coroutines or generators.
static int code_flags(const FunctionSpec &definition) {
    return definition.is_coroutine ? CO_COROUTINE : definition.is_generator ? CO_GENERATOR : 0;
}

Maker maker_of(nb::handle function) noexcept {
    const Function &f = FunctionObject::of(function.ptr());
    const FunctionSpec &definition = f.compiled->definition;
    return {f.name.ptr(), f.qualname.ptr(), f.code.ptr(), f.code_name.ptr(), f.globals.ptr(),
            code_flags(definition), definition.where};
}

nb::object make_function(FunctionSpec definition, const Namespace &ns, const std::string &qualname) {
    if (definition.is_coroutine && definition.is_generator)
        raise(PyExc_SystemError, "%s: a function makes coroutines or generators, not both", qualname.c_str());
    nb::object code = definition_code(definition, code_flags(definition));
    nb::object code_name = nb::steal(intern(definition.name.c_str()));
    nb::object name = nb::str(definition.name.c_str()), qualname_text = nb::str(qualname.c_str());
    nb::object doc = definition.doc.empty() ? nb::none() : nb::object(nb::str(definition.doc.c_str()));
    nb::object dict;
    // Kept in __dict__, where abc.abstractmethod sets it too.
    if (definition.is_abstract) {
        dict = nb::steal(PyDict_New());
        if (!dict.is_valid() || PyDict_SetItemString(dict.ptr(), "__isabstractmethod__", Py_True) < 0)
            rethrow_python_error();
    }
    // The closure moves to a tuple of the function object, where the collector sees it.
    nb::object closure = nb::steal(PyTuple_New((Py_ssize_t) definition.closure.size()));
    if (!closure.is_valid())
        rethrow_python_error();
    for (size_t i = 0; i < definition.closure.size(); ++i)
        PyTuple_SET_ITEM(closure.ptr(), (Py_ssize_t) i, definition.closure[i].release().ptr());
    definition.closure.clear();
    nb::object module = ns.name();
    return make_object(runtime_types.function, std::make_unique<Compiled>(std::move(definition)), std::move(name),
                       std::move(qualname_text), std::move(code), std::move(code_name), std::move(module),
                       std::move(doc), ns, std::move(dict), std::move(closure));
}

} // namespace kx
