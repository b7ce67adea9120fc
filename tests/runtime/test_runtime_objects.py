"""Only the runtime makes its objects, and makes them whole: Python can neither create one of its types' objects
nor change the types, as for the interpreter's own coroutines, generators and functions."""
import copy
import gc

import pytest

from kerlox_testing import runtime_probe as probe
from probe_twins import relay


def frame_tie():
    coroutine = probe.relay(None)
    generator, = gc.get_referents(coroutine.cr_frame)[-1:]  # the one on its value stack, which calls the tie
    tie = generator.gi_frame.f_locals["tie"]
    coroutine.close()
    return tie


def closed(made):
    made.close()
    return made


def await_iterator(make):
    coroutine = make(None)
    iterator = coroutine.__await__()
    coroutine.close()
    return iterator


# name: (a native object of the type, the interpreter's object of its kind, where that refuses alike, or None)
OBJECTS = {
    "function": (lambda: probe.relay, None),
    "coroutine": (lambda: closed(probe.relay(None)), lambda: closed(relay(None))),
    "coroutine's await iterator": (lambda: await_iterator(probe.relay), lambda: await_iterator(relay)),
    "generator": (lambda: probe.generate("", str), lambda: (item for item in "")),
    "frame tie": (frame_tie, None),
    "the types' type": (lambda: type(probe.relay), None),
}


@pytest.mark.parametrize("name", OBJECTS)
def test_no_runtime_type_can_be_instantiated_or_changed(name):
    native, python = OBJECTS[name]
    kind = type(native())
    with pytest.raises(TypeError, match=rf"^cannot create 'kerlox_runtime\.{kind.__name__}' instances$"):
        kind()
    with pytest.raises(TypeError):
        object.__new__(kind)
    with pytest.raises(TypeError, match="immutable type"):
        kind.__repr__ = lambda self: "patched"
    with pytest.raises(TypeError, match=r"^type '.*' is not an acceptable base type$"):
        type("Derived", (kind,), {})
    if python is not None:
        with pytest.raises(TypeError, match=rf"^cannot create '{type(python()).__name__}' instances$"):
            type(python())()
    gc.collect()


@pytest.mark.parametrize("make", [lambda: probe.relay(None), lambda: probe.generate("", str)],
                         ids=["coroutine", "generator"])
def test_copying_a_coroutine_or_generator_is_refused_as_for_the_interpreters(make):
    made = make()
    for duplicate in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="cannot pickle"):
            duplicate(made)
    made.close()
