"""The one frame of a native coroutine or generator, beside the frame of the same steps written in Python: kept for
the object's whole life and following it, read without running anything, and cleared as 3.10 clears it."""
import gc
import inspect
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

from kerlox_testing import runtime_probe as probe
from probe_twins import generate, relay


class Suspending:
    """Suspends once; records what it was closed or thrown into with."""

    def __init__(self, during=lambda: None):
        self.during, self.closed = during, False

    def __await__(self):
        self.during()
        try:
            yield
        except GeneratorExit:
            self.closed = True
            raise
        return "done"


COROUTINES = pytest.mark.parametrize("make", [probe.relay, relay], ids=["native", "python"])
GENERATORS = pytest.mark.parametrize("make", [probe.generate, generate], ids=["native", "python"])


@COROUTINES
def test_a_coroutine_has_one_frame_that_follows_it(make):
    coroutine = make(Suspending())
    frame = coroutine.cr_frame
    created_line = frame.f_lineno
    coroutine.send(None)
    # Not read again: the frame taken before the start stands where the coroutine stands now.
    assert (frame.f_lasti != -1, frame.f_lineno != created_line) == (True, True)
    assert coroutine.cr_frame is frame and frame.f_back is None
    assert frame.f_globals is vars(sys.modules[make.__module__])
    coroutine.close()
    assert coroutine.cr_frame is None


@GENERATORS
def test_a_generator_has_one_frame_that_follows_it(make):
    generator = make("ab", str.upper)
    frame = generator.gi_frame
    assert frame.f_lasti == -1
    assert next(generator) == "A"
    assert frame.f_lasti != -1 and generator.gi_frame is frame
    assert frame.f_globals is vars(sys.modules[make.__module__]) and frame.f_back is None


@pytest.mark.parametrize("keep", ["f_trace", "f_locals"])
@pytest.mark.parametrize("kind", ["native", "python"])
def test_reading_the_frame_again_drops_nothing(keep, kind):
    """A frame read at one await holds an object that closes the coroutine when it goes; once the coroutine waits
    at another await, reading the frame again must not let it go. Run apart: the fault this guards against crashed
    the interpreter."""
    source = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from kerlox_testing import runtime_probe as probe
        from probe_twins import fallback

        class Failing:
            def __await__(self):
                yield
                raise ValueError("moves the body on")

        class Step:
            def __await__(self):
                yield
                return "done"

        class ClosesWhenDropped:
            def __init__(self, coroutine):
                self.coroutine = coroutine
            def __del__(self):
                self.coroutine.close()
                print("dropped")

        make = {"probe.fallback" if kind == "native" else "fallback"}
        coroutine = make(Failing(), Step())
        coroutine.send(None)
        frame = coroutine.cr_frame
        first_line = frame.f_lineno
        if "{keep}" == "f_trace":
            frame.f_trace = ClosesWhenDropped(coroutine)
        else:
            frame.f_locals["kept"] = ClosesWhenDropped(coroutine)
        del frame
        coroutine.send(None)
        print(coroutine.cr_frame.f_lineno != first_line, coroutine.cr_running)
    """)
    ran = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60)
    assert (ran.returncode, ran.stdout.splitlines()[:1]) == (0, ["True False"]), ran.stderr


# What the frame holds, kept by someone else as a heap walker keeps it, or not.
HELD_ELSEWHERE = pytest.mark.parametrize("held", [lambda frame: None, gc.get_referents], ids=["alone", "referents"])


@HELD_ELSEWHERE
@COROUTINES
def test_clearing_the_frame_of_a_suspended_coroutine_closes_it_at_once(make, held):
    awaited = Suspending()
    coroutine = make(awaited)
    coroutine.send(None)
    frame = coroutine.cr_frame
    kept = held(frame)
    frame.clear()
    assert awaited.closed and inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
    del kept
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


@HELD_ELSEWHERE
@COROUTINES
def test_clearing_the_frame_of_a_coroutine_never_started_reports_it(make, held):
    coroutine = make(Suspending())
    frame = coroutine.cr_frame
    kept = held(frame)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame.clear()
    del kept
    assert [str(w.message) for w in caught] == ["coroutine 'relay' was never awaited"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


@COROUTINES
def test_the_frame_of_a_running_coroutine_refuses_to_be_cleared(make):
    refused = []

    def clear_own_frame():
        with pytest.raises(RuntimeError, match="^cannot clear an executing frame$"):
            coroutine.cr_frame.clear()
        refused.append(True)

    coroutine = make(Suspending(clear_own_frame))
    coroutine.send(None)
    assert refused == [True] and inspect.getcoroutinestate(coroutine) == inspect.CORO_SUSPENDED
    coroutine.close()


@HELD_ELSEWHERE
@GENERATORS
def test_clearing_the_frame_of_a_generator_closes_it_unless_it_runs(make, held):
    refused = []

    def clear_own_frame(item):
        with pytest.raises(RuntimeError, match="^cannot clear an executing frame$"):
            generator.gi_frame.clear()
        refused.append(item)
        return item

    generator = make("ab", clear_own_frame)
    assert next(generator) == "a" and refused == ["a"]
    frame = generator.gi_frame
    kept = held(frame)
    frame.clear()
    assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
    del kept
    assert list(generator) == []
