/* kerlox_testing.runtime_probe: small functions and classes that exercise the runtime */
#include <kerlox_rt/runtime.h>

using namespace kx;

namespace {

// Bodies borrow their arguments: the coroutine object keeps them (KeptReferences), so the collector sees them.
Co relay_body(nb::handle awaitable) {
    Held waiting = nb::borrow(awaitable);
    co_return co_await awaited(waiting);
}

Co sum_body(nb::handle awaitables) {
    Held total = nb::int_(0);
    for (nb::handle item : each(awaitables)) {
        Held relayed = co_await relay_body(item);  // nested body on one driver
        total = total + relayed;
    }
    co_return total;
}

Co guarded_body(nb::handle awaitable) {
    try {
        Held waiting = nb::borrow(awaitable);
        co_return co_await awaited(waiting);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
    }
    co_return nb::str("recovered");
}

// Any error of the first awaitable (GeneratorExit included) moves the body on to the second.
Co fallback_body(nb::handle first, nb::handle second) {
    try {
        Held waiting = nb::borrow(first);
        co_return co_await awaited(waiting);
    } catch (nb::python_error &) {
    }
    Held waiting = nb::borrow(second);
    co_return co_await awaited(waiting);
}

// `with manager: return await awaitable`
Co within_body(nb::handle manager, nb::handle awaitable) {
    Held enter = special_method(manager, "__enter__"_n);
    Held exit = special_method(manager, "__exit__"_n);
    call{enter};
    Held result;
    try {
        Held waiting = nb::borrow(awaitable);
        result = co_await awaited(waiting);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        nb::python_error error = caught_error();
        if (!exit_with_error(exit, error))
            throw error;
        co_return nb::none();
    }
    call{exit, Py_None, Py_None, Py_None};
    co_return result;
}

Co collect_body(Road road, nb::handle iterable) {
    Held items = nb::list();
    Held it = road.iter(iterable);
    while (Held item = co_await road.next(it))
        append(items, item);
    co_return items;
}

Co idle_body() { co_return nb::none(); }

/// `for item in items: yield transform(item)`; slots: items, transform, the iterator once started.
std::optional<nb::object> transformed_item(GeneratorState &state) {
    if (state.slot(2).is_none())
        state.set_slot(2, nb::iter(state.slot(0)));
    nb::object it = state.slot(2);
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
        if (PyErr_Occurred())
            rethrow_python_error();
        return std::nullopt;
    }
    return call{state.slot(1), item};
}

// One body for both twins: the service answers plainly or with an awaitable.
Co twin_body(Road road, Held service) {
    Held loading = call{cached_method(service, "load"_n), "a"_n};
    Held first = co_await road(loading);
    loading = call{cached_method(service, "load"_n), "b"_n};
    Held second = co_await road(loading);
    co_return nb::make_tuple(first, second);
}

struct Twin {
    NamedFields<Twin> named{};
    const char *name;
    Road road;
};
Twin probe_twin{.name = "ProbeTwin", .road = sync_road};

nb::object bound_tuple(Args &a) {
    nb::list values;
    for (auto &v : a)
        values.append(v);
    return nb::tuple(values);
}

} // namespace

KX_MODULE(runtime_probe, m) {
    Namespace ns(m);
    ns.import_from("abc", {"ABCMeta", "abstractmethod"});
    ns.import_from("enum", {"Enum"});
    ns.import_from("dataclasses", {"dataclass"});
    nb::object none = nb::none();
    auto def = [&](FunctionSpec definition) {
        std::string name = definition.name;
        m.attr(name.c_str()) = make_function(std::move(definition), ns, name);
    };

    auto probe_params = [&] {
        return std::vector<Param>{arg("a", "int"), arg("b", "str", nb::str("B")), kwonly("c", "bool"),
                                  kwonly("d", "str | None", none)};
    };
    def({.name = "signature_probe",
         .params = probe_params(),
         .returns = "tuple",
         .doc = "Return the bound arguments.",
         .body = bound_tuple,
         .argument_errors = ArgumentErrors::bounds});
    // The same parameters, with the argument errors of a Python function.
    def({.name = "python_worded", .params = probe_params(), .body = bound_tuple});

    // A vectorcall whose keyword names come as given, texts or not.
    def({.name = "call_with_keyword_names",
         .params = {arg("function"), arg("args", "tuple"), arg("names", "tuple"), arg("values", "tuple")},
         .body = [](Args &a) {
             std::vector<PyObject *> stack;
             for (nb::handle item : a[1])
                 stack.push_back(item.ptr());
             for (nb::handle item : a[3])
                 stack.push_back(item.ptr());
             PyObject *result = PyObject_Vectorcall(a[0].ptr(), stack.data(), (size_t) nb::len(a[1]), a[2].ptr());
             if (!result)
                 rethrow_python_error();
             return nb::steal(result);
         }});

    // A new function that returns `value`, which it refers to through its closure.
    def({.name = "closing_over",
         .params = {arg("value")},
         .body = [ns](Args &a) {
             nb::handle value = a[0];
             return make_function({.name = "closed",
                                   .params = {},
                                   .body = [value](Args &) { return nb::borrow(value); },
                                   .closure = {nb::borrow(value)}},
                                  ns, "closed");
         }});

    // A new function that returns its parameter, which defaults to `value`.
    def({.name = "defaulting_to",
         .params = {arg("value")},
         .body = [ns](Args &a) {
             return make_function({.name = "defaulted", .params = {arg("value", {}, nb::borrow(a[0]))},
                                   .body = [](Args &b) { return nb::borrow(b[0]); }},
                                  ns, "defaulted");
         }});

    // Whether this build runs under the address and undefined-behaviour sanitizers.
#ifdef KERLOX_SANITIZE_BUILD
    m.attr("sanitized") = true;
#else
    m.attr("sanitized") = false;
#endif

    // Reads a body's storage after it was freed.
    def({.name = "read_freed_body_storage",
         .params = {},
         .body = [](Args &) {
             Co::handle body = idle_body().release();
             auto *memory = static_cast<volatile unsigned char *>(body.address());
             body.destroy();
             return nb::int_(memory[0]);
         }});

    // The cached lookups: a global (here one that a builtin can answer), a module's attribute, an attribute.
    def({.name = "read_len", .params = {}, .body = [ns](Args &) { return ns["len"_n]; }});
    def({.name = "read_attribute", .params = {arg("obj")},
         .body = [](Args &a) { return cached_attribute(a[0], "value"_n); }});
    // `callable(**mapping)`; the consuming form gets a copy of the mapping that nobody else holds.
    def({.name = "expand", .params = {arg("callable"), arg("mapping")},
         .body = [](Args &a) { return call_with_keywords(a[0], a[1]); }});
    def({.name = "expand_copy", .params = {arg("callable"), arg("mapping")},
         .body = [](Args &a) {
             return call_with_keywords(a[0], nb::object(call{nb::handle((PyObject *) &PyDict_Type), a[1]}));
         }});
    def({.name = "is_instance", .params = {arg("obj"), arg("cls")},
         .body = [](Args &a) { return nb::bool_(is_instance(a[0], a[1])); }});
    def({.name = "call_act", .params = {arg("obj")},
         .body = [](Args &a) { return nb::object(call{cached_method(a[0], "act"_n)}); }});
    // The same name read both ways, each through its own cache.
    def({.name = "call_value", .params = {arg("obj")},
         .body = [](Args &a) { return nb::object(call{cached_method(a[0], "value"_n)}); }});
    // The runtime's comparisons, `a <op> b` (op: 0 <, 1 <=, 2 ==, 3 !=, 4 >, 5 >=): by its truth, and its object.
    def({.name = "compare", .params = {arg("a"), arg("b"), arg("op", "int")},
         .body = [](Args &a) { return nb::bool_(compare(a[0], a[1], (int) PyLong_AsLong(a[2].ptr()))); }});
    def({.name = "compare_value", .params = {arg("a"), arg("b"), arg("op", "int")},
         .body = [](Args &a) { return compare_value(a[0], a[1], (int) PyLong_AsLong(a[2].ptr())); }});

    def({.name = "check_exact_str",
         .params = {arg("value")},
         .body = [](Args &a) { check_exact(a[0], &PyUnicode_Type, "value"); return nb::borrow(a[0]); }});

    def({.name = "check_dict_result",
         .params = {arg("value")},
         .returns = "dict",
         .body = [](Args &a) { return check_result(nb::borrow(a[0]), &PyDict_Type, "dict"); }});

    def({.name = "relay", .params = {arg("awaitable")},
         .body = [](Args &a) { return make_coroutine(relay_body(a[0]), a); },
         .is_coroutine = true});

    def({.name = "sum_awaited", .params = {arg("awaitables", "list")},
         .body = [](Args &a) {
             check_exact(a[0], &PyList_Type, "awaitables");  // checked at the call, before any await
             return make_coroutine(sum_body(a[0]), a);
         },
         .is_coroutine = true});

    def({.name = "guarded", .params = {arg("awaitable")},
         .body = [](Args &a) { return make_coroutine(guarded_body(a[0]), a); },
         .is_coroutine = true});

    def({.name = "fallback", .params = {arg("first"), arg("second")},
         .body = [](Args &a) { return make_coroutine(fallback_body(a[0], a[1]), a); },
         .is_coroutine = true});

    def({.name = "within", .params = {arg("manager"), arg("awaitable")},
         .body = [](Args &a) { return make_coroutine(within_body(a[0], a[1]), a); },
         .is_coroutine = true});

    def({.name = "acollect", .params = {arg("iterable")},
         .body = [](Args &a) { return make_coroutine(collect_body(async_road, a[0]), a); },
         .is_coroutine = true});

    def({.name = "collect", .params = {arg("iterable")},
         .body = [](Args &a) { return run_sync(collect_body(sync_road, a[0])); }});

    def({.name = "generate", .params = {arg("items"), arg("transform")},
         .body = [](Args &a) {
             return make_generator(transformed_item, {nb::borrow(a[0]), nb::borrow(a[1]), nb::none()}, a);
         },
         .is_generator = true});

    def({.name = "load_both", .params = {arg("service")},
         .body = [](Args &a) { return run_sync(twin_body(sync_road, nb::borrow(a[0]))); }});

    def({.name = "aload_both", .params = {arg("service")},
         .body = [](Args &a) { return make_coroutine(twin_body(async_road, nb::borrow(a[0])), a.function(), {}); },
         .is_coroutine = true});

    // A twin's method given a body of its own, which the twin's steps would replace.
    def({.name = "define_twin_method_with_body", .params = {},
         .body = [](Args &) {
             road_method<probe_twin>(
                 {.name = "load", .body = [](Args &) { return nb::none(); }},
                 [](const Twin &twin, Args &a) { return twin_body(twin.road, nb::borrow(a[0])); });
             return nb::none();
         }});

    // `call{call{f}}`: the call of what `f()` returns.
    def({.name = "call_the_result", .params = {arg("function")},
         .body = [](Args &a) { return nb::object(call{call{a[0]}}); }});

    // A call site with a keyword, whose names tuple is made at its first call.
    def({.name = "call_with_flag", .params = {arg("function")},
         .body = [](Args &a) { return nb::object(call{a[0], kw<"flag">(true)}); }});

    // `with manager as value: return body(value)`.
    def({.name = "run_with", .params = {arg("manager"), arg("body")},
         .body = [](Args &a) {
             nb::object result;
             with_context(a[0], [&](nb::handle value) { result = call{a[1], value}; });
             return result.is_valid() ? result : nb::none();
         }});

    // Native code reaching itself again with no Python frame between: through a property, through a method.
    ClassBuilder(ns, "Recursive", {})
        .def_property({.name = "looped", .params = {self()},
                       .body = [](Args &a) { return cached_attribute(a[0], "looped"_n); }})
        .def({.name = "again", .params = {self()},
              .body = [](Args &a) { return nb::object(call{cached_method(a[0], "again"_n)}); }})
        .build();

    ClassBuilder(ns, "Shape", {})
        .doc("An abstract shape.")
        .keyword("metaclass", ns["ABCMeta"])
        .def({.name = "area", .params = {self()}, .returns = "float", .body = [](Args &) { return nb::none(); },
              .is_abstract = true})
        .def({.name = "describe", .params = {self(), arg("prefix", "str", nb::str(">"))},
              .body = [](Args &a) { return nb::str("{} {}").format(a[1], a[0].attr("area")()); }})
        .def_static({.name = "unit", .params = {}, .body = [](Args &) { return nb::int_(1); }})
        .def_class({.name = "named", .params = {cls()}, .body = [](Args &a) { return a[0].attr("__name__"); }})
        .build();
    text_enum(ns, "Colour", {{"RED", "red"}, {"BLUE", "blue"}});
    record(ns, "Point", {{"x", "int"}, {"y", "int", nb::int_(0)}}).build();
}
