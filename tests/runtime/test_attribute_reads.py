"""Cached reads and the runtime's comparisons give what the interpreter gives, whatever changed since the last one.

The runtime reads an attribute where the object's dictionary kept it last time (while the type is unchanged), and
compares exact ints and strs itself. Each scenario below changes what `obj.value` is, one step at a time; at each
step the native read (`probe.read_attribute`, and a method call through `probe.call_value`) must give what Python
gives, the same value or the same error, with the same code run on the way.
"""
import enum
import operator
import types

import pytest

from kerlox_testing import runtime_probe as probe


class Value:
    """What the scenarios store: callable, so that a method call reads it too; equal by its text."""

    def __init__(self, text):
        self.text = text

    def __call__(self):
        return self.text

    def __eq__(self, other):
        return isinstance(other, Value) and other.text == self.text

    __hash__ = None


class Collider(str):
    """A key whose hash is that of "value" and whose __eq__ runs code: it counts its calls."""

    calls = 0

    def __hash__(self):
        return hash("value")

    def __eq__(self, other):
        Collider.calls += 1
        return False


class Plain:
    pass


class Sub(Plain):
    pass


class Other:
    pass


class Keys(dict):
    pass


def outcome(read, obj):
    """What a read gives (a value or an error), with the number of a Collider's comparisons it ran."""
    before = Collider.calls
    try:
        result = ("value", read(obj))
    except Exception as error:
        result = ("error", type(error), str(error))
    return result + (Collider.calls - before,)


def plain(cls=Plain, **attributes):
    obj = cls()
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


def split_and_combined():
    """Instances whose dictionaries share their class's keys, then ones of other shapes: other orders, a name
    missing from one dictionary though its class's shared keys have it, a combined dictionary."""
    class Shared:
        def __init__(self, text):
            self.number = 1
            self.value = Value(text)

    for text in ("a", "b", "c"):
        yield Shared(text)
    late = Shared("late")
    yield late
    lacking = Shared.__new__(Shared)
    lacking.number = 2  # the shared keys have `value`; this dictionary has no value for it
    yield lacking
    reordered = Shared.__new__(Shared)
    reordered.value, reordered.number = Value("reordered"), 3
    yield reordered
    yield types.SimpleNamespace(number=4, value=Value("combined"))
    yield types.SimpleNamespace(value=Value("combined, first"), number=5)


def shape_changes():
    """One object whose dictionary loses an entry before the name, grows until it is rebuilt (the entry moves),
    loses the name and gets it again."""
    obj = plain(a=1, b=2, value=Value("third"))
    yield obj
    del obj.a
    yield obj
    for number in range(40):
        setattr(obj, f"k{number}", number)
    yield obj
    obj.value = Value("changed")
    yield obj
    del obj.value
    yield obj
    obj.value = Value("back, last")
    yield obj


def descriptors_later():
    """The type gains a data descriptor of the name, a plain class attribute, a function that the instance's own
    value hides, then a data descriptor again; loses them."""
    class Changing:
        pass

    obj = plain(Changing, value=Value("own"))
    yield obj
    Changing.value = property(lambda self: Value("from a property"))
    yield obj
    del Changing.value
    yield obj
    Changing.value = Value("a class attribute")  # the instance's own value wins
    yield obj
    del obj.value
    yield obj
    Changing.value = lambda self: "a function"
    yield obj
    obj.value = Value("own again")  # the instance's own value wins over the class's function
    yield obj
    Changing.value = property(lambda self: Value("a property again"))
    yield obj


def class_values():
    """The name is a plain value of the class, a text: read from objects that lack it, hidden by an object's own
    value and back, changed on the class, looked up beside a key whose __eq__ runs, then a property."""
    class Holder:
        value = "the class's text"

    obj = plain(Holder, other=1)
    yield obj
    yield Holder()
    obj.value = Value("own")
    yield obj
    del obj.value
    yield obj
    Holder.value = "changed text"
    yield obj
    obj.__dict__ = {Collider("x"): 0}
    yield obj
    obj.__dict__ = {}
    Holder.value = property(lambda self: Value("a property"))
    yield obj

    class Later:
        value = "a later class's text"

    # First read where an object's own value hides it, then from objects that lack one.
    yield plain(Later, value=Value("own, first"))
    yield Later()
    yield plain(Later, other=Value("beside"))


def dictionary_replaced():
    obj = plain(value=Value("first dictionary"))
    yield obj
    obj.__dict__ = {"value": Value("new dictionary")}
    yield obj
    obj.__dict__ = {"other": 1, "value": Value("another place")}
    yield obj
    obj.__dict__ = {"".join(["val", "ue"]): Value("an equal key, not the same object")}
    yield obj
    obj.__dict__ = Keys(value=Value("a dict subclass"))
    yield obj
    obj.__dict__ = {}
    yield obj


def key_running_code():
    """A dictionary that holds a key whose __eq__ runs: the read compares with it as the interpreter does."""
    obj = plain(other=1, value=Value("second"))
    yield obj
    # The name's entry in the same place, after a key that a lookup of the name compares with first.
    obj.__dict__ = {Collider("x"): 0, "value": Value("beside a collider")}
    yield obj
    obj.__dict__ = {"value": Value("after")}
    yield obj


def subclass_instances():
    base = plain(value=Value("base"))
    sub = plain(Sub, value=Value("sub"))
    yield base
    yield sub
    yield base
    Sub.value = property(lambda self: Value("the subclass's property"))
    yield sub
    yield base
    del Sub.value
    base.__class__ = Other
    yield base
    yield sub


def modules():
    module = types.ModuleType("vocabulary")
    module.value = Value("module's")
    yield module
    module.value = Value("patched")
    yield module
    del module.value
    yield module
    module.__getattr__ = lambda name: Value(f"computed {name}")
    yield module


SCENARIOS = [split_and_combined, shape_changes, descriptors_later, class_values, dictionary_replaced,
             key_running_code, subclass_instances, modules]


@pytest.mark.parametrize("read, python_read", [
    (probe.read_attribute, lambda obj: obj.value),
    (probe.call_value, lambda obj: obj.value()),
], ids=["attribute", "method call"])
@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda scenario: scenario.__name__)
def test_cached_reads_follow_every_change(scenario, read, python_read):
    for step, obj in enumerate(scenario()):
        expected = outcome(python_read, obj)
        # The first native read may learn, the second answers from what it learnt.
        assert outcome(read, obj) == expected and outcome(read, obj) == expected, (step, expected)


class WithMethod:
    def value(self):
        return "a method"


class OtherMethod:
    def value(self):
        return "another method"


def shapes_in_turn():
    """Objects of many shapes: two classes, one class whose dictionaries are filled in other orders (the entry at
    one shape's place is another name's in the others), namespaces, and more shapes than one site keeps."""
    class First:
        pass

    class Second:
        pass

    objects = [plain(First, value=Value("first"), a=1), plain(First, a=2, value=Value("first, after a")),
               plain(Second, b=1, c=2, value=Value("second, third entry")), plain(Second, value=Value("second")),
               types.SimpleNamespace(other=0, value=Value("namespace"))]
    objects += [plain(**{f"k{number}": number for number in range(count)}, value=Value(f"after {count} others"))
                for count in range(6)]
    # Classes whose own functions are the value, and one whose instance hides its class's function.
    objects += [cls() for cls in (WithMethod, OtherMethod)] + [plain(WithMethod, value=Value("hides the method"))]
    return First, objects


@pytest.mark.parametrize("read, python_read", [
    (probe.read_attribute, lambda obj: obj.value),
    (probe.call_value, lambda obj: obj.value()),
], ids=["attribute", "method call"])
@pytest.mark.parametrize("objects", ["many shapes", "two classes' functions"])
def test_one_site_reads_objects_of_many_shapes_in_turn(read, python_read, objects):
    """Read in turn, long enough for shapes to move where the site checks them first; then one class changes."""
    first, many = shapes_in_turn()
    objects = many if objects == "many shapes" else [WithMethod(), OtherMethod()]
    for step in range(80):
        if step == 60:
            first.value = property(lambda self: Value("the class's property"))
        for obj in objects:
            expected = outcome(python_read, obj)
            assert outcome(read, obj) == expected, (step, expected)


class Text(str):
    def __eq__(self, other):
        return "a str subclass's own" if other == "x" else str.__eq__(self, other)

    __hash__ = str.__hash__


class Number(int):
    def __lt__(self, other):
        return "an int subclass's own"


class Kind(str, enum.Enum):
    """Members compare as strs: the enumeration defines no comparison of its own."""

    ONE = "one"
    OTHER = "other"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


BIG = 2 ** 80
PAIRS = [
    (1, 1), (1, 2), (-3, 2), (0, 0), (0, -1), (2 ** 30, 2 ** 30 - 1), (-(2 ** 30) + 1, -(2 ** 30)), (BIG, BIG + 1),
    (BIG, 1), (True, 1), (1, 1.0), (Number(1), 2), ("a", "a"), ("a", "".join(["a"])), ("a", "b"), ("é", "e"),
    ("ab", "a"), ("€", "€"), (Text("x"), "x"), ("x", Text("x")), (Text("x"), Text("x")), ("1", 1), (None, None),
    (True, False), (True, True), (Number(1), Number(2)), (Kind.ONE, Kind.ONE), (Kind.ONE, Kind.OTHER),
    (Kind.ONE, "one"), (Level.LOW, Level.HIGH), (Level.HIGH, 2),
]
OPERATORS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


@pytest.mark.parametrize("a, b", PAIRS, ids=repr)
def test_comparisons_are_the_interpreters(a, b):
    """Ints and strs (and subclasses that keep their comparison) are compared directly, everything else by the
    protocol: the same outcome as Python's operators, the truth an `if` takes and the object the operator gives."""
    for op, python_op in enumerate(OPERATORS):
        try:
            expected = python_op(a, b)
        except TypeError as error:
            for compared in (probe.compare, probe.compare_value):
                with pytest.raises(TypeError, match=str(error)):
                    compared(a, b, op)
            continue
        assert probe.compare(a, b, op) is bool(expected), python_op
        value = probe.compare_value(a, b, op)
        assert value == expected and type(value) is type(expected), python_op
