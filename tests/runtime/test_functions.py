"""The runtime's function type: binding, error texts and introspection."""
import abc
import asyncio
import builtins
import copy
import gc
import inspect
import pickle
import types
import weakref

import pytest
from call_errors import assert_refused_as_python_refuses

from kerlox_testing import runtime_probe as probe


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(), "signature_probe() takes at least 1 positional argument (0 given)"),
        (lambda f: f(1, "b", 3), "signature_probe() takes at most 2 positional arguments (3 given)"),
        (lambda f: f(1), "signature_probe() needs keyword-only argument c"),
        (lambda f: f(1, c=1, e=2), "signature_probe() got an unexpected keyword argument 'e'"),
        (lambda f: f(1, a=2, c=1), "signature_probe() got multiple values for keyword argument 'a'"),
        # Refused by the interpreter's call machinery, as for a Python function; a caller that hands the
        # names over directly gets the function's own text.
        (lambda f: f(1, **{1: 2}), "keywords must be strings"),
        (lambda f: probe.call_with_keyword_names(f, (1,), (2,), (1,)), "signature_probe() keywords must be strings"),
        (lambda f: f(b="x", c=1), "signature_probe() takes at least 1 positional argument (0 given)"),
    ],
)
def test_binding_errors_in_the_bounds_wording(call, message):
    with pytest.raises(TypeError) as caught:
        call(probe.signature_probe)
    assert str(caught.value) == message


def renamed():
    """A function whose qualified name changed after it was made."""
    function = probe.closing_over(None)
    function.__qualname__ = "Elsewhere.renamed"
    return function


@pytest.mark.parametrize("native", [
    lambda: probe.python_worded, lambda: probe.Shape.describe, lambda: probe.Shape.unit, lambda: probe.relay, renamed,
], ids=["keyword-only parameters", "method", "static method", "coroutine function", "renamed"])
def test_binding_errors_are_worded_as_for_a_python_function(native):
    assert_refused_as_python_refuses(native())


def test_binding_fills_defaults_by_position_and_keyword():
    f = probe.signature_probe
    assert f(1, c=True) == (1, "B", True, None)
    assert f(b="x", a=2, d="y", c=False) == (2, "x", False, "y")


def test_method_counts_the_instance_and_binds_like_a_function():
    class Square(probe.Shape):
        def area(self):
            return 4

    square = Square()
    assert square.describe() == "> 4"
    assert square.describe(prefix="#") == "# 4"
    assert Square.describe(square, "!") == "! 4"
    with pytest.raises(TypeError,
                       match=r"^Shape\.describe\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        square.describe("a", "b")
    with pytest.raises(TypeError, match=r"^Shape\.describe\(\) missing 1 required positional argument: 'self'$"):
        Square.describe()
    assert Square.unit() == 1 and square.unit() == 1
    assert Square.named() == "Square" and square.named() == "Square"


def test_introspection_matches_a_python_function():
    f = probe.signature_probe
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "signature_probe", "signature_probe", "kerlox_testing.runtime_probe")
    assert f.__doc__ == "Return the bound arguments."
    assert f.__defaults__ == ("B",)
    assert f.__kwdefaults__ == {"d": None}
    assert f.__annotations__ == {"a": "int", "b": "str", "c": "bool", "d": "str | None", "return": "tuple"}
    assert str(inspect.signature(f)) == "(a: 'int', b: 'str' = 'B', *, c: 'bool', d: 'str | None' = None) -> 'tuple'"
    describe = probe.Shape.describe
    assert describe.__qualname__ == "Shape.describe"
    assert describe.__defaults__ == (">",) and describe.__kwdefaults__ is None
    assert probe.Shape.unit.__defaults__ is None
    assert str(inspect.signature(probe.Shape.named)) == "()"  # the class is bound


@pytest.mark.parametrize("function", [probe.signature_probe, probe.Shape.describe, probe.Shape.unit],
                         ids=["module function", "method", "static method found through its class"])
def test_functions_copy_as_themselves_and_pickle_by_reference(function):
    assert copy.copy(function) is function and copy.deepcopy(function) is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("qualname", ["closed", "Shape.unit"], ids=["names nothing", "names another function"])
def test_a_function_its_module_does_not_name_fails_to_pickle_as_a_python_function_does(qualname):
    native = probe.closing_over(None)
    native.__qualname__ = qualname  # read when pickled

    def python():
        pass
    python.__module__, python.__qualname__ = native.__module__, qualname
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        refusals = []
        for function in (native, python):
            with pytest.raises(pickle.PicklingError) as caught:
                pickle.dumps(function, protocol)
            refusals.append(str(caught.value).replace(repr(function), "<function>"))
        assert refusals[0] == refusals[1]


def test_introspection_imports_through_the_interpreters_builtins_whoever_asks():
    """Code on builtins of its own (here without `__import__`) reads asyncio's mark as any other code does."""
    sandboxed = {"function": probe.relay, "__builtins__": {}}
    assert eval("function._is_coroutine", sandboxed) is asyncio.coroutines._is_coroutine


def test_coroutine_functions_are_recognised_and_plain_ones_are_not():
    assert asyncio.iscoroutinefunction(probe.relay)
    assert not asyncio.iscoroutinefunction(probe.signature_probe)


def test_abstract_method_blocks_instantiation():
    assert probe.Shape.area.__isabstractmethod__
    assert not getattr(probe.Shape.describe, "__isabstractmethod__", False)
    with pytest.raises(TypeError, match="abstract method area"):
        probe.Shape()


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (type("Text", (str,), {})("x"), "Argument 'value' has incorrect type (expected str, got Text)"),
        (3, "Argument 'value' has incorrect type (expected str, got int)"),
    ],
)
def test_exact_type_check_refuses_subclasses_and_none(value, message):
    with pytest.raises(TypeError) as caught:
        probe.check_exact_str(value)
    assert str(caught.value) == message
    assert probe.check_exact_str("ok") == "ok"


def test_result_check_accepts_exact_type_or_none():
    mapping = {"a": 1}
    assert probe.check_dict_result(mapping) is mapping
    assert probe.check_dict_result(None) is None
    for value, name in [([], "list"), (type("D", (dict,), {})(), "D")]:
        with pytest.raises(TypeError) as caught:
            probe.check_dict_result(value)
        assert str(caught.value) == f"Expected dict, got {name}"


@pytest.mark.parametrize("make", [probe.closing_over, probe.defaulting_to], ids=["closure", "default"])
def test_a_cycle_through_what_a_function_holds_is_collected(make):
    class Holder:
        pass

    holder = Holder()
    holder.function = make(holder)
    assert holder.function() is holder
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_cached_lookups_see_every_change_at_the_next_use(monkeypatch):
    """Globals, module attributes and attributes are cached per name; a change of the dictionaries or types
    they came from is seen at once, as the interpreter sees it."""
    assert probe.read_len() is builtins.len
    monkeypatch.setattr(builtins, "len", lambda value: 0)  # a patched builtin
    assert probe.read_len() is builtins.len
    probe.len = "shadow"  # a global that shadows the builtin
    assert probe.read_len() == "shadow"
    probe.len = "patched"  # a patched global
    assert probe.read_len() == "patched"
    del probe.len
    assert probe.read_len() is builtins.len

    module = types.ModuleType("vocabulary")
    module.value = 1
    assert probe.read_attribute(module) == 1 and probe.read_attribute(module) == 1
    module.value = 2
    assert probe.read_attribute(module) == 2
    del module.value
    with pytest.raises(AttributeError):
        probe.read_attribute(module)

    class Plain:
        pass

    one = Plain()
    one.value = "own"
    assert probe.read_attribute(one) == "own" and probe.read_attribute(one) == "own"
    Plain.value = property(lambda self: "from the type")  # a data descriptor now decides
    assert probe.read_attribute(one) == "from the type"
    del Plain.value
    other = Plain()
    other.value = "other's"  # another object, then the first one changed, then given another dictionary
    assert probe.read_attribute(other) == "other's" and probe.read_attribute(one) == "own"
    one.value = "changed"
    assert probe.read_attribute(one) == "changed"
    one.__dict__ = {"value": "new dictionary"}
    assert probe.read_attribute(one) == "new dictionary"
    del one.value
    with pytest.raises(AttributeError):
        probe.read_attribute(one)


def keywords_of(**keywords):
    return keywords


class Keeping:
    """A class (called through its type, with a keyword dict): keeps what it was given."""

    def __init__(self, **keywords):
        self.keywords = keywords


def clearing(mapping):
    """A callee that empties the caller's mapping while its keyword values are in use."""
    def call(**keywords):
        mapping.clear()
        import gc
        gc.collect()
        return {name: value + "!" for name, value in keywords.items()}
    return call


@pytest.mark.parametrize("expand", [probe.expand, probe.expand_copy], ids=["shared", "consumed"])
def test_keyword_expansion_is_the_call_syntax(expand):
    """`callable(**mapping)`, whatever kind of callable: the same keywords, errors and independence as
    the interpreter's own expansion."""
    mapping = {"a": "x", "b": "y"}
    assert expand(keywords_of, mapping) == {"a": "x", "b": "y"}
    kept = expand(Keeping, mapping).keywords
    kept["c"] = "z"  # what the callee keeps is its own
    assert mapping == {"a": "x", "b": "y"} and kept == {"a": "x", "b": "y", "c": "z"}
    changing = {"a": "".join(["fr", "esh"])}
    assert expand(clearing(changing), changing) == {"a": "fresh!"}
    for callee in (keywords_of, Keeping):
        with pytest.raises(TypeError, match="keywords must be strings"):
            expand(callee, {1: 2})

    class Unreadable:
        """Its `keys` fails to read: that error is the call's, as for `**` in Python."""

        @property
        def keys(self):
            raise LookupError("keys unreadable")

    for refused in (lambda: keywords_of(**Unreadable()), lambda: expand(keywords_of, Unreadable())):
        with pytest.raises(LookupError, match="keys unreadable"):
            refused()


class Base:
    pass


class Derived(Base):
    pass


class Posing:
    """Says it is a Base through `__class__`, as a proxy does."""

    @property
    def __class__(self):
        return Base


class Checking(type):
    def __instancecheck__(cls, obj):
        return obj == "anything"


class Checked(metaclass=Checking):
    pass


class Registered(abc.ABC):
    pass


Registered.register(int)


@pytest.mark.parametrize("obj, cls", [
    (Derived(), Base), (Base(), Derived), (object(), Base), (Posing(), Base), (Posing(), Derived),
    ("anything", Checked), ("other", Checked), (1, Registered), ("1", Registered), (Derived(), (int, Base)),
])
def test_instance_checks_are_the_interpreters(obj, cls):
    assert probe.is_instance(obj, cls) is isinstance(obj, cls)


def test_cached_method_lookups_see_every_change_at_the_next_use():
    """Each step changes what `obj.act` is; the native call sees what the interpreter sees, at once."""
    class Acting:
        def act(self):
            return "the type's"

    class Caller:
        def __call__(self):
            return "a callable class attribute"

    one, two = Acting(), Acting()
    module = types.ModuleType("actions")
    replaced = []

    def swap_callable(callable):
        descriptor = vars(Acting)["act"]
        replaced.append(descriptor.__func__)
        descriptor.__init__(callable)

    steps = [
        lambda: None,
        lambda: setattr(one, "act", lambda: "own"),  # the instance hides the type's function
        lambda: delattr(one, "act"),
        lambda: setattr(Acting, "act", lambda self: "patched"),
        lambda: setattr(Acting, "act", staticmethod(lambda: "static")),
        lambda: setattr(Acting, "act", staticmethod(lambda: "another static")),
        # The descriptor takes another callable, the class unchanged. The one it had is kept, so that a stale
        # callable answers wrongly rather than a freed one crashing (test_interpreter_guarantees.py frees it).
        lambda: swap_callable(lambda: "static, its callable swapped"),
        lambda: setattr(Acting, "act", classmethod(lambda cls: cls.__name__)),
        lambda: swap_callable(lambda cls: f"{cls.__name__}, its callable swapped"),
        lambda: setattr(Acting, "act", property(lambda self: lambda: "from a property")),
        lambda: setattr(Acting, "act", Caller()),  # a plain class attribute
        lambda: setattr(Caller, "__get__", lambda caller, obj, owner: lambda: "bound by its class's __get__"),
        lambda: setattr(one, "__class__", type("Other", (Acting,), {"act": lambda self: "another class"})),
        lambda: setattr(module, "act", lambda: "module's"),
        lambda: setattr(module, "act", lambda: "module's, patched"),
    ]
    for step in steps:
        step()
        for obj in (one, two, module):
            expected = getattr(obj, "act", None)
            if expected is None:
                with pytest.raises(AttributeError):
                    probe.call_act(obj)
                continue
            assert probe.call_act(obj) == expected() and probe.call_act(obj) == expected()
