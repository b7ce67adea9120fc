"""Runs abandoned in reference cycles: a run gets stuck on a stand-in for good, is tied into a cycle through an
object that only its suspended body holds, and is dropped; the collector must free it and close it."""
import asyncio
import copy
import gc
import weakref

import pytest

from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.transactions import current_transaction

TASK_DESTROYED = "Task was destroyed but it is pending!"


class Stuck:
    """An awaitable that never completes: it waits on a future that nobody resolves."""

    def __init__(self):
        self.reached = self.closed = False

    def __await__(self):
        self.reached = True
        try:
            yield from asyncio.get_running_loop().create_future()
        finally:
            self.closed = True


class Stand:
    """What one run is given: the awaitable it gets stuck on, and the fresh objects handed to it, watched weakly
    so that the stand itself keeps none of them alive."""

    def __init__(self):
        self.stuck = Stuck()
        self.handed = {}

    def hand(self, name, value):
        self.handed[name] = weakref.ref(value)
        return value


class Token:
    """A fresh object handed to a body, with the given attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Row(dict):
    """A mapping handed to a body, which can be watched."""


class Answer:
    """An awaitable that suspends once, then gives `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield
        return self.value


def tie(held, runner):
    """Close the cycle: `held` refers to the runner that owns the suspended body."""
    if isinstance(held, dict):
        held["runner"] = runner
    elif isinstance(held, list):
        held.append(runner)
    elif isinstance(held, type):
        held.runner = runner
    else:
        object.__setattr__(held, "runner", runner)  # frozen records too


async def abandon(start, held, by_hand):
    """Run `start(stand)` until it is stuck, tie it through the object handed as `held`, drop it and collect:
    (collected, closed, the data layer as before with no transaction open, what asyncio reported)."""
    reported = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context["message"]))
    before = copy.deepcopy(LAKEHOUSE.state)
    stand = Stand()
    runner = start(stand)
    if by_hand:
        # A task runs in a copy of the context: a transaction it opened could not end in the collector's.
        while not stand.stuck.reached:
            runner.send(None)
    else:
        runner = asyncio.ensure_future(runner)
        while not stand.stuck.reached:
            await asyncio.sleep(0)
            if runner.done():
                runner.result()  # ended before it got stuck: its error, or a failed check
                raise AssertionError("the run ended before it got stuck")
    found = stand.handed[held]()
    assert found is not None, f"the stuck run does not hold the {held}"
    tie(found, runner)
    watched = weakref.ref(runner)
    del runner, found
    gc.collect()
    restored = current_transaction() is None and LAKEHOUSE.state == before
    return watched() is None, stand.stuck.closed, restored, list(reported)


def by_hand(start):
    """Mark a scenario whose run opens a transaction: it is driven by hand, in the test's own context."""
    start.by_hand = True
    return start


def cases(*rows):
    """One case per method and held object: each row is (method, scenario, held, held, ...)."""
    return [pytest.param(start, held, id=f"{method}-{held}") for method, start, *helds in rows for held in helds]


def outcomes(start, held, implementations, monkeypatch):
    """The outcome of the scenario `start(stand, implementation, monkeypatch)` for each implementation."""
    driven_by_hand = getattr(start, "by_hand", False)
    return [asyncio.run(abandon(lambda stand: start(stand, implementation, monkeypatch), held, driven_by_hand))
            for implementation in implementations]


def collected(start):
    """The outcome of a run that the collector freed and closed."""
    return True, True, True, [] if getattr(start, "by_hand", False) else [TASK_DESTROYED]
