"""Tests that work until Ctrl-C stops them, for test_suite_interrupt.py, which runs them by name. Each prints
"working" once it is at work."""
import gc
import time

import pytest

LONG = 60  # seconds: far longer than an interrupted run may take


class Finalised:
    """Its finaliser does Python work, where a Ctrl-C may land: the interpreter reports an exception raised
    there as ignored, and goes on."""

    def __del__(self):
        for _ in range(3000):
            pass


def working():
    print("working", flush=True)
    return time.monotonic() + LONG


def test_collecting_garbage():
    deadline = working()
    while time.monotonic() < deadline:
        for _ in range(20):
            cycle = Finalised()
            cycle.itself = cycle
        del cycle
        gc.collect()


def test_freeing_objects():
    deadline = working()
    while time.monotonic() < deadline:
        Finalised()


def test_waiting():
    time.sleep(working() - time.monotonic())


@pytest.fixture
def slow_teardown():
    yield
    print("tearing down", flush=True)
    time.sleep(LONG)


def test_with_a_slow_teardown(slow_teardown):
    test_waiting()
