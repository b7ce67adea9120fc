"""What the lakehouse promises whatever happens around it: a data command is all or nothing (an interrupt at any
bytecode, a command started inside it, other threads), a read changes nothing, a value's own code only ever sees
copies, and ids are found by equality."""
import copy
import itertools
import sys
import threading
import types

import pytest

import kerlox_data.lakehouse as lakehouse_module
import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY
from kerlox_data.errors import CommandError
from kerlox_data.lakehouse import LAKEHOUSE, reset_lakehouse
from kerlox_data.services.table_schema_manager import live_conditions

SHED = glue.SchemaReference(name="Shed", version=glue.Version.LATEST)


class Reverting(type):
    """A column type whose check (a validator) keeps and changes the value it is handed."""

    seen = []

    def __instancecheck__(cls, value):
        cls.seen.append(value)
        value.touched = True
        return True


class Tool(metaclass=Reverting):
    pass


@pytest.fixture
def shed(monkeypatch):
    """The table Shed, two objects stored; identifiers and the clock made repeatable (`shed.again()`)."""
    numbers = itertools.count()
    reset_lakehouse()
    monkeypatch.setattr(lakehouse_module, "get_identifier", lambda: f"id{next(numbers):04d}")
    monkeypatch.setattr(lakehouse_module, "time", types.SimpleNamespace(time=lambda: 1000.0))
    LAKEHOUSE.register_table(glue.Schema(name="Shed", properties=[
        glue.PropertySchema(name="size", type=int, required=True), glue.PropertySchema(name="thing", type=object),
        glue.PropertySchema(name="tool", type=Tool)]))
    LAKEHOUSE.apply(command(insert("north", 1), insert("south", 2)))
    prepared = LAKEHOUSE.snapshot()

    def again():
        """The prepared state again, with the identifiers that followed it."""
        nonlocal numbers
        numbers = itertools.count(100)
        LAKEHOUSE.restore(prepared)
        LAKEHOUSE.restore(LAKEHOUSE.snapshot())  # a copy, whose index a first read makes
    return types.SimpleNamespace(again=again)


def insert(object_id, size, **values):
    return glue.InsertData(schema=SHED, data=[glue.Data(data={PRIMARY_PARTITION_KEY: object_id, "size": size,
                                                               **values})])


def update(object_id, size, **values):
    return glue.UpdateData(schema=SHED, data=glue.Data(data={PRIMARY_PARTITION_KEY: object_id, "size": size,
                                                             **values}))


def delete(object_id):
    return glue.DeleteData(schema=SHED, object_id=object_id)


def command(*mutations):
    return glue.DataCommand(mutations=list(mutations))


def by_id(object_id, live=True):
    condition = glue.Condition(field=PRIMARY_PARTITION_KEY, lookup=glue.FieldLookup.EQ, value=glue.Value(object_id))
    where = live_conditions(condition) if live else glue.Conditions(condition)
    return glue.QueryStatement(table=SHED, where=where)


def everything():
    return glue.QueryStatement(table=SHED, order_by=["-size"])


def outcome(call):
    try:
        return call()
    except CommandError as error:
        return f"CommandError: {error}"


def traced(call, point=0):
    """Run `call` under a trace function that counts its events (each call, line and bytecode of Python code it
    runs, its own calls included) and raises a KeyboardInterrupt at the `point`-th; the count, and whether it
    struck."""
    events = 0

    def trace(frame, event, argument):
        nonlocal events
        events += 1
        if events == point:
            raise KeyboardInterrupt
        return trace

    def call_traced(frame, event, argument):
        frame.f_trace_opcodes = True
        return trace(frame, event, argument)
    sys.settrace(call_traced)
    try:
        outcome(call)
    except KeyboardInterrupt:
        return events, True
    finally:
        sys.settrace(None)
    return events, False


def index_agrees():
    """Each object's versions as the table's index finds them are those a scan finds."""
    table = LAKEHOUSE.state.tables["Shed"]
    return all(list(table.of_object(stored.object_id)) == [other for other in table.versions
                                                           if other.object_id == stored.object_id]
               for stored in table.versions)


class SavesAnother:
    """A value whose copy hook saves another object: a command started inside the one that stores the value."""

    def __init__(self, nested):
        self.nested = nested

    def __deepcopy__(self, memo):
        self.result = outcome(lambda: LAKEHOUSE.apply(command(*self.nested)))
        return SavesAnother([])

    def __eq__(self, other):  # any two are alike: the states of two runs compare equal
        return type(other) is SavesAnother


COMMANDS = {
    "updates and deletes": [update("north", 4), delete("south")],
    "fails at its last mutation": [insert("east", 3), update("west", 1)],
    "starts a command inside it": [insert("east", 3, thing=SavesAnother([update("south", 7)]))],
}
# Where a trace function raises inside a generator that is being closed, the interpreter can only report it.
sweep = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


@sweep
@pytest.mark.parametrize("mutations", COMMANDS.values(), ids=COMMANDS)
def test_a_command_interrupted_at_any_bytecode_is_all_or_nothing(shed, mutations):
    shed.again()
    before = copy.deepcopy(LAKEHOUSE.state)
    run = lambda: LAKEHOUSE.apply(command(*mutations))  # noqa: E731
    expected = outcome(run)
    after = copy.deepcopy(LAKEHOUSE.state)
    shed.again()
    for point in range(1, traced(run)[0] + 1):
        shed.again()
        _, struck = traced(run, point)
        assert LAKEHOUSE.state in (before, after), point
        undone = LAKEHOUSE.state == before
        # The next call finds the lakehouse whole: the index, the lock (an interrupt where the lock is released
        # leaves it to the next call to release), and no undo entries of the interrupted command in the way.
        LAKEHOUSE.query(everything())
        assert index_agrees() and not LAKEHOUSE._lock._is_owned(), point
        if struck and undone:
            shed.again()
            assert outcome(run) == expected and LAKEHOUSE.state == after, point


READS = {
    "one object by its id": lambda: LAKEHOUSE.query(by_id("north")),
    "every version, ordered": lambda: LAKEHOUSE.query(everything()),
}


@sweep
@pytest.mark.parametrize("read", READS.values(), ids=READS)
def test_a_read_interrupted_at_any_bytecode_changes_nothing(shed, read):
    def written():
        shed.again()
        read()  # the index made, then left behind by a command
        LAKEHOUSE.apply(command(update("north", 5), delete("south")))
    written()
    expected = read()
    written()
    before = copy.deepcopy(LAKEHOUSE.state)
    for point in range(1, traced(read)[0] + 1):
        written()
        traced(read, point)
        assert LAKEHOUSE.state == before and index_agrees(), point
        assert read() == expected, point


def live_sizes():
    return {row[PRIMARY_PARTITION_KEY]: row["size"] for row in LAKEHOUSE.query(everything())
            if row[METADATA_KEY]["next_version"] is None and not row[METADATA_KEY]["is_deleted"]}


@pytest.mark.parametrize("outer, nested, live", [
    ([update("north", 4)], [update("south", 7)], {"north": 4, "south": 7, "east": 3}),
    ([update("west", 1)], [update("south", 7)], {"north": 1, "south": 2}),
    ([update("north", 4)], [update("south", 7), update("west", 1)], {"north": 4, "south": 2, "east": 3}),
], ids=["both kept", "the outer fails: both undone", "the inner fails: only it undone"])
def test_a_command_started_inside_another_is_undone_with_it(shed, outer, nested, live):
    value = SavesAnother(nested)
    result = outcome(lambda: LAKEHOUSE.apply(command(insert("east", 3, thing=value), *outer)))
    missing = "CommandError: Object 'west' of 'Shed' does not exist"
    assert (result == missing) is ("east" not in live)  # the outer fails with its own error
    assert (value.result == missing) is (len(nested) > 1)
    assert live_sizes() == live and index_agrees()


def test_commands_of_many_threads_run_one_at_a_time(shed):
    shed.again()
    switching = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    start = threading.Barrier(8)
    failures = []

    def work(number):
        start.wait()
        for step in range(20):
            try:
                LAKEHOUSE.apply(command(insert(f"t{number}-{step}", step), update("north", number),
                                        *([update("west", 1)] if step % 3 == 0 else [])))
            except CommandError:
                pass
            except BaseException as error:  # noqa: B902 (what the thread met is the finding)
                failures.append(error)
    threads = [threading.Thread(target=work, args=(number,)) for number in range(8)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(switching)
    assert failures == []
    table = LAKEHOUSE.state.tables["Shed"]
    live = [stored.object_id for stored in table.versions if stored.is_latest]
    assert sorted(live) == sorted(["north", "south"] + [f"t{n}-{s}" for n in range(8) for s in range(20) if s % 3])
    north = [stored for stored in table.versions if stored.object_id == "north"]
    assert len(north) == 1 + 8 * 13 and index_agrees()
    assert all(older.metadata["next_version"] == newer.version for older, newer in zip(north, north[1:]))


class Shifty:
    """A value whose own code changes it and keeps what it was handed."""

    handed = []

    def __init__(self):
        self.changes = 0

    def __deepcopy__(self, memo):
        made = Shifty.__new__(Shifty)
        made.__dict__.update(self.__dict__)
        self.changed()
        return made

    def changed(self):
        self.changes += 1
        Shifty.handed.append(self)

    def __eq__(self, other):
        return self.changed() or False

    def __hash__(self):
        return self.changed() or 0

    def __gt__(self, other):
        return self.changed() or False

    def __repr__(self):
        return f"Shifty{self.changed() or ''}"


class Gadget:
    pass


def where(lookup, value):
    condition = glue.Condition(field="thing", lookup=lookup, value=glue.Value(value))
    return glue.QueryStatement(table=SHED, where=condition)


@pytest.mark.parametrize("read", [
    lambda: LAKEHOUSE.query(where(glue.FieldLookup.EQ, 1)),
    lambda: LAKEHOUSE.query(where(glue.FieldLookup.IN, {1, 2})),
    lambda: LAKEHOUSE.query(where(glue.FieldLookup.GT, 1)),
    lambda: LAKEHOUSE.query(glue.QueryStatement(table=SHED, order_by=["thing"])),
    lambda: LAKEHOUSE.apply(command(delete("east"))),
], ids=["equality", "membership in a set", "ordering comparison", "ordering", "a deletion copying the values"])
def test_a_values_own_code_only_ever_sees_copies(shed, read):
    shed.again()
    Reverting.seen.clear()
    LAKEHOUSE.apply(command(insert("east", 3, thing=Shifty(), gear={"inner": [Shifty()]}, tool=Gadget())))
    snapshot = LAKEHOUSE.snapshot()
    Shifty.handed.clear()
    for _ in range(2):
        outcome(read)
        for value in Shifty.handed + Reverting.seen:  # what was handed out, changed again afterwards
            value.changes = 99
    for state in (LAKEHOUSE.state, snapshot):
        LAKEHOUSE.restore(state)
        east = LAKEHOUSE.query(by_id("east", live=False))[0]
        assert east["thing"].__dict__ == east["gear"]["inner"][0].__dict__ == {"changes": 0}
        assert east["tool"].__dict__ == {}


class Caseless(str):
    """An id that equals any other text of the same letters, whatever their case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __hash__(self):
        return hash(self.lower())


@pytest.mark.parametrize("stored_as, asked_as", [
    (Caseless("East"), "EAST"), ("East", Caseless("EAST")), (Caseless("East"), Caseless("eAsT")),
])
def test_ids_are_found_by_equality_as_a_scan_finds_them(shed, stored_as, asked_as):
    shed.again()
    LAKEHOUSE.apply(command(insert(stored_as, 3)))
    [found] = LAKEHOUSE.query(by_id(asked_as))
    assert found["size"] == 3
    LAKEHOUSE.apply(command(update(asked_as, 4)))  # a new version of the same object, not a second object
    assert [row["size"] for row in LAKEHOUSE.query(by_id(asked_as))] == [4]
    LAKEHOUSE.apply(command(delete(asked_as)))
    assert LAKEHOUSE.query(by_id(asked_as)) == [] and LAKEHOUSE.query(by_id(stored_as)) == []
    assert index_agrees()

