"""What the runtime owes the interpreter: nested calls, the recursion guard, reads that hold what they read,
`with` as the statement does it, first uses from several threads at once, and freed memory that the sanitizer
build still sees."""
import functools
import textwrap

import pytest

from children import child, run_child
from kerlox_testing import runtime_probe as probe


def test_a_call_whose_callee_is_a_call_calls_what_that_returns():
    made = []

    def factory():
        made.append("factory")
        return lambda: made.append("product") or "product"

    assert probe.call_the_result(factory) == "product"
    assert made == ["factory", "product"]


def test_native_code_reaching_itself_again_raises_recursion_error():
    lines = run_child("""
        from kerlox_testing import runtime_probe as probe
        for reach in (lambda r: r.looped, lambda r: r.again()):
            try:
                reach(probe.Recursive())
            except RecursionError as error:
                print(type(error).__name__, error)
    """)
    assert lines == ["RecursionError maximum recursion depth exceeded while calling a Python object"] * 2


def test_a_static_method_changed_in_place_is_called_as_it_is_now():
    """staticmethod.__init__ gives the descriptor another callable, the class and its dictionary unchanged, and
    frees the one it had: a cached call, one object's or another's of the type, calls the new one. A cache that
    kept the old callable would call it freed: here in a child interpreter, so that its crash fails this test."""
    lines = run_child("""
        from kerlox_testing import runtime_probe as probe

        class Acting:
            act = staticmethod(lambda: "first")

        one, two = Acting(), Acting()
        print(probe.call_act(one), probe.call_act(two), probe.call_act(one))
        for answer in ("second", "third"):
            replacement = lambda answer=answer: answer  # made first: it cannot take the freed callable's place
            vars(Acting)["act"].__init__(replacement)
            del replacement
            print(probe.call_act(one), probe.call_act(two), probe.call_act(one))
    """)
    assert lines == ["first first first", "second second second", "third third third"]


def test_a_method_replaced_on_its_class_is_called_as_it_is_now():
    """Replacing a class's method frees the function it had and changes the type's version: a cached call looks
    the method up again. A cache that ignored the version would call the freed function, its memory taken by the
    functions made after it: here in a child interpreter, so that its crash fails this test."""
    lines = run_child("""
        from kerlox_testing import runtime_probe as probe

        class Acting:
            def act(self):
                return "first"

        one = Acting()
        print(probe.call_act(one), probe.call_act(one))
        for answer in ("second", "third"):
            Acting.act = lambda self, answer=answer: answer
            others = [lambda: "another function" for _ in range(100)]
            print(probe.call_act(one), probe.call_act(one))
    """)
    assert lines == ["first first", "second second", "third third"]


def test_cached_reads_hold_the_dictionary_and_the_type_they_read():
    """A key's __eq__ that replaces the instance dictionary, and a __getattr__ that gives the object another
    class and frees the old one, while the attribute is read; the sanitizer build sees a read of freed
    memory, which the interpreter's allocator would otherwise hide."""
    lines = run_child("""
        import gc
        from kerlox_testing import runtime_probe as probe

        class Plain:
            pass

        class Collider(str):
            armed = False

            def __hash__(self):
                return hash("value")

            def __eq__(self, other):
                if Collider.armed:
                    Collider.armed = False
                    holder.__dict__ = {"value": "replaced"}  # the old dictionary goes
                return False

        class Other:
            pass

        def make_class():
            class Changing:
                def __getattr__(self, name):
                    self.__class__ = Other
                    classes.clear()
                    gc.collect()  # the old class goes
                    return "computed"
            return Changing

        def python_read(obj):
            return obj.value

        for read in (python_read, probe.read_attribute):
            warm = Plain()
            warm.value = 0
            read(warm)  # the read has learnt the class Plain
            holder = Plain()
            holder.__dict__ = {Collider("x"): 0, "value": "kept"}
            Collider.armed = True
            classes = [make_class()]
            print(read(holder), read(classes[0]()))
    """, PYTHONMALLOC="malloc")
    assert lines == ["kept computed"] * 2


@pytest.mark.skipif(not probe.sanitized, reason="only the sanitizer build has the address sanitizer")
def test_a_use_of_freed_body_storage_is_reported_though_it_is_kept_for_reuse():
    """The sanitizer build reuses the storage of bodies as the release build does; a block kept for reuse is
    poisoned until it is handed out again."""
    done = child("""
        from kerlox_testing import runtime_probe as probe
        probe.read_freed_body_storage()
        print("read")
    """)
    assert done.returncode != 0 and "read" not in done.stdout
    assert "AddressSanitizer: use-after-poison" in done.stderr, done.stderr[-2000:]


class ClassMethods:
    __enter__ = classmethod(lambda cls: ("enter", cls.__name__))
    __exit__ = classmethod(lambda cls, *exc: False)


class StaticMethods:
    __enter__ = staticmethod(lambda: "static enter")
    __exit__ = staticmethod(lambda *exc: exc[0] is KeyError)  # suppresses a KeyError


class Partials:
    __enter__ = functools.partial(lambda *args: ("partial", args))
    __exit__ = functools.partial(lambda *args: len(args) == 3 and args[0] is KeyError)


class Bound:
    """A descriptor of its own: binds the manager's class name as the first argument."""

    def __init__(self, function):
        self.function = function

    def __get__(self, obj, owner):
        return functools.partial(self.function, type(obj).__name__)


class Descriptors:
    __enter__ = Bound(lambda owner: ("enter", owner))
    __exit__ = Bound(lambda owner, *exc: exc[0] is KeyError)


class NoExit:
    def __enter__(self):
        raise AssertionError("entered without an exit")


def python_with(manager, body):
    with manager as value:
        return body(value)


@pytest.mark.parametrize("manager", [ClassMethods(), StaticMethods(), Partials(), Descriptors(), NoExit()],
                         ids=lambda m: type(m).__name__)
@pytest.mark.parametrize("body", [lambda value: ("body", value), lambda value: {}["missing"]], ids=["ok", "raises"])
def test_with_binds_enter_and_exit_as_the_statement_does(manager, body):
    def outcome(run):
        try:
            return "returned", run(manager, body)
        except BaseException as error:  # noqa: BLE001 - the outcome is compared whatever it is
            return "raised", type(error), str(error)

    assert outcome(probe.run_with) == outcome(python_with)


FIRST_USES = {
    # Making the generator type registers it with Generator: Python code that lets another thread in.
    "generator type": """
        import collections.abc, threading, time
        register = collections.abc.Generator.register
        collections.abc.Generator.register = lambda cls: time.sleep(0.3) or register(cls)
        from kerlox_testing import runtime_probe as probe
        def use():
            assert list(probe.generate([1], str)) == ["1"]
    """,
    # Making a call site's keyword names may start a collection, whose callbacks let another thread in.
    "keyword names": """
        import gc, threading, time
        from kerlox_testing import runtime_probe as probe
        def pause(phase, info):
            if phase == "start" and threading.current_thread().name == "Thread-1" and pause.armed:
                pause.armed = False
                time.sleep(0.3)
        pause.armed = False
        gc.callbacks.append(pause)
        def use():
            if threading.current_thread().name == "Thread-1":
                gc.collect()
                gc.set_threshold(1)
                allocated = []  # the next allocation, the call site's names, starts a collection
                pause.armed = True
            assert probe.call_with_flag(dict) == {"flag": True}
    """,
}


@pytest.mark.parametrize("use", FIRST_USES.values(), ids=FIRST_USES)
def test_first_uses_on_several_threads_at_once_never_deadlock(use):
    lines = run_child(textwrap.dedent(use) + textwrap.dedent("""
        threads = [threading.Thread(target=use, name=f"Thread-{n}") for n in (1, 2)]
        for thread in threads:
            thread.start()
            time.sleep(0.1)
        for thread in threads:
            thread.join()
        print("both done")
    """))
    assert lines == ["both done"]


def test_daemon_threads_inside_native_calls_end_as_quietly_as_python_ends_them():
    """At exit the interpreter ends each daemon thread that wants its lock back, by the C library's forced unwind:
    here while the threads are inside native functions, generator steps and coroutine bodies that called Python
    code which let the lock go. Nothing may catch that unwind or drop objects on the way without the lock."""
    daemons = """
        import asyncio
        import threading
        import time
        from kerlox_testing import runtime_probe as probe

        def nap(*arguments):
            time.sleep(0.002)
            return nap

        class Napping:
            def __enter__(self):
                nap()

            def __exit__(self, *exc):
                nap()

        def drive(coroutine):
            try:
                while True:
                    coroutine.send(None)
            except StopIteration:
                pass

        # Each native call owns objects that nothing else holds (a function made for the call, fresh items,
        # bound methods) when the Python code it called lets the lock go.
        kinds = [lambda: probe.call_the_result(lambda: lambda: nap()),
                 lambda: list(probe.generate(([n] for n in range(3)), nap)),
                 lambda: drive(probe.within(Napping(), asyncio.sleep(0)))]

        def work(first):
            for turn in range(first, 10**9):
                kinds[turn % len(kinds)]()

        for first in range(4):
            threading.Thread(target=work, args=(first,), daemon=True).start()
        time.sleep(0.05)
    """
    for run in range(6):
        done = child(daemons)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), f"run {run}"
