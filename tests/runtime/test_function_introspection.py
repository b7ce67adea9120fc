"""What inspect, typing, functools and asyncio read of native functions, beside what they read of Python functions
with the same signature, annotations and globals."""
import asyncio
import functools
import gc
import importlib
import inspect
import pkgutil
import types
import typing
import weakref

import pytest

import kerlox.cloud.services.actions
from kerlox_data.transactions import transaction
from kerlox_testing import runtime_probe as probe

MODULES = ["kerlox.migration.migration_records", "kerlox.migration.migrations",
           "kerlox.migration.migration_files_loader", "kerlox.migration.schema_sources",
           "kerlox.migration.script_migration_store", "kerlox.migration.script_migration_executor",
           "kerlox.migration.executors.standard_executor", "kerlox.mixins.class_version_registry_mixin",
           *(f"kerlox.cloud.services.actions.{m.name}"
             for m in pkgutil.iter_modules(kerlox.cloud.services.actions.__path__))]


def native_functions():
    """Every annotated native function of the modules' classes."""
    found = []
    for name in MODULES:
        module = importlib.import_module(name)
        for cls in (c for c in vars(module).values() if isinstance(c, type) and c.__module__ == name):
            for member in vars(cls).values():
                function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                if type(function) is type(probe.relay) and function.__annotations__:
                    found.append(function)
    return found


def in_python(native):
    """A Python function of the same code, globals, defaults and annotations."""
    function = types.FunctionType(native.__code__, native.__globals__, native.__name__)
    function.__defaults__, function.__kwdefaults__ = native.__defaults__, native.__kwdefaults__
    function.__annotations__ = native.__annotations__
    return function


def outcome(read, function):
    try:
        return read(function)
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return type(error), str(error)


@pytest.mark.parametrize("read", [typing.get_type_hints, lambda f: inspect.signature(f, eval_str=True)],
                         ids=["get_type_hints", "signature evaluated"])
def test_annotations_resolve_in_the_functions_module_as_for_a_python_function(read):
    functions = native_functions()
    assert len(functions) > 100  # the modules' annotated methods were found
    for native in functions:
        assert outcome(read, native) == outcome(read, in_python(native)), native.__qualname__
    assert typing.get_type_hints(probe.signature_probe)["d"] == typing.Optional[str]


def test_the_code_tells_what_kind_of_function_it_is():
    async def coroutine_function(awaitable):
        pass

    def generator_function(items, transform):
        yield

    for native, python in [(probe.python_worded, lambda a, b="B", *, c, d=None: None),
                           (probe.relay, coroutine_function), (probe.generate, generator_function)]:
        for check in (inspect.iscoroutinefunction, inspect.isgeneratorfunction, asyncio.iscoroutinefunction):
            assert check(native) is check(python), (native, check)
        code = native.__code__
        assert (code.co_argcount, code.co_kwonlyargcount) == (python.__code__.co_argcount,
                                                              python.__code__.co_kwonlyargcount)
        assert code.co_varnames[:code.co_argcount + code.co_kwonlyargcount] == \
            python.__code__.co_varnames[:code.co_argcount + code.co_kwonlyargcount]
    assert probe.relay.__globals__ is vars(probe) and probe.relay.__code__.co_name == "relay"


def test_a_decorator_that_refuses_coroutine_functions_refuses_native_ones():
    with pytest.raises(TypeError, match="Use async_transaction for coroutine functions"):
        transaction(probe.relay)


@pytest.mark.parametrize("wrap", [lambda wrapped: functools.wraps(wrapped)(lambda *args: None), functools.lru_cache],
                         ids=["wraps", "lru_cache"])
def test_wrappers_copy_the_names_but_not_the_coroutine_mark(wrap):
    async def python(awaitable):
        return await awaitable

    for wrapped in (probe.relay, python):
        wrapper = wrap(wrapped)
        assert not asyncio.iscoroutinefunction(wrapper) and wrapper.__name__ == wrapped.__name__
        assert "_is_coroutine" not in vars(wrapper)
    assert probe.relay._is_coroutine is asyncio.coroutines._is_coroutine
    assert probe.signature_probe._is_coroutine is False


def test_names_take_texts_only_and_module_and_doc_anything_as_a_python_functions_do():
    native = probe.closing_over(None)

    def python():
        """Doc."""

    for function in (native, python):
        for name, value in [("__name__", None), ("__qualname__", 123)]:
            with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
                setattr(function, name, value)
            with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
                delattr(function, name)
        given = ("n", "Q.n", 5, ["doc"])
        function.__name__, function.__qualname__, function.__module__, function.__doc__ = given
        assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == given
        del function.__module__, function.__doc__
        assert (function.__module__, function.__doc__) == (None, None)
        assert not {"__name__", "__qualname__", "__module__", "__doc__"} & set(vars(function))
    assert type(native).__module__ == "kerlox_runtime"


class Name(str):
    """A name that keeps what it names."""


@pytest.mark.parametrize("make", [lambda: probe.closing_over(None), lambda: probe.relay(None),
                                  lambda: probe.generate("", str), lambda: (lambda: None)],
                         ids=["function", "coroutine", "generator", "python function"])
def test_a_cycle_through_a_name_is_collected(make):
    made = make()
    made.__qualname__ = Name("kept")
    made.__qualname__.named = made
    alive = weakref.ref(made)
    getattr(made, "close", lambda: None)()
    del made
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("make", [lambda: probe.relay(None), lambda: probe.generate("", str)],
                         ids=["coroutine", "generator"])
def test_coroutines_and_generators_take_new_names_as_texts_only(make):
    made = make()
    made.__name__, made.__qualname__ = "renamed", "Elsewhere.renamed"
    assert (made.__name__, made.__qualname__) == ("renamed", "Elsewhere.renamed")
    assert "Elsewhere.renamed" in repr(made)
    for name, value in [("__name__", 1), ("__qualname__", None)]:
        with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
            setattr(made, name, value)
    made.close()
