"""The native coroutine under asyncio, with awaitables that really suspend."""
import asyncio
import inspect
import sys
import traceback

import probe_twins
import pytest

from children import child
from kerlox_testing import runtime_probe as probe
from probe_twins import relay

# The probe's native coroutine functions, and the same written in Python.
KINDS = pytest.mark.parametrize("twins", [probe, probe_twins], ids=["native", "python"])


async def later(value, delay=0.001):
    await asyncio.sleep(delay)
    return value


async def fail(error):
    await asyncio.sleep(0)
    raise error


def test_results_and_futures_pass_through_the_event_loop():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.005, future.set_result, 42)
        return (
            await probe.relay(future),
            await probe.sum_awaited([later(1), later(2), later(3)]),
            await asyncio.gather(probe.relay(later("a")), probe.relay(later("b"))),
            await asyncio.create_task(probe.relay(later("task"))),
        )

    assert asyncio.run(main()) == (42, 6, ["a", "b"], "task")
    assert asyncio.run(probe.relay(later("top"))) == "top"


def test_errors_travel_both_ways():
    assert asyncio.run(probe.guarded(fail(ValueError("caught by the body")))) == "recovered"
    with pytest.raises(KeyError, match="passes through"):
        asyncio.run(probe.guarded(fail(KeyError("passes through"))))
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(probe.relay(3))


def test_arguments_are_checked_at_the_call_before_anything_is_awaited():
    with pytest.raises(TypeError, match="Argument 'awaitables' has incorrect type"):
        probe.sum_awaited(())


def test_cancellation_reaches_the_awaited_object():
    cancelled = []

    async def sleeper():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    async def main():
        task = asyncio.create_task(probe.relay(sleeper()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cancelled == [True]


def test_async_for_over_an_async_iterable():
    async def numbers():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    async def numbers_at_once():
        for i in range(3):
            yield i

    assert asyncio.run(probe.acollect(numbers())) == [0, 1, 2]
    assert asyncio.run(probe.acollect(numbers_at_once())) == [0, 1, 2]
    assert probe.collect(iter("ab")) == ["a", "b"]


async def returns_at_once(value):
    return value


async def fails_at_once(error):
    raise error


async def outcome_of(awaitable):
    """What awaiting gave: ("value", value), or ("raised", type name, text, the traceback's functions)."""
    try:
        return "value", await awaitable
    except Exception as error:  # noqa: BLE001 - every failure is an outcome here
        functions = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
        return "raised", type(error).__name__, str(error), functions[-2:]


@KINDS
def test_an_await_that_ends_at_once_gives_its_outcome_without_a_turn_of_the_loop(twins):
    """As the interpreter's await: what ends at its start, done futures and native coroutines included, hands
    over its value or error there, and the event loop runs nothing else meanwhile."""
    async def main():
        loop = asyncio.get_running_loop()
        done, failed = loop.create_future(), loop.create_future()
        done.set_result("done")
        failed.set_exception(KeyError("failed"))
        log = []
        loop.call_soon(log.append, "the loop turned")
        for name, make in [("done future", lambda: done), ("failed future", lambda: failed),
                           ("coroutine", lambda: returns_at_once("returned")),
                           ("failing coroutine", lambda: fails_at_once(ValueError("at once"))),
                           ("native coroutine", lambda: probe.relay(done)), ("no awaitable", lambda: 3),
                           ("sleep(0)", lambda: asyncio.sleep(0, "slept"))]:
            log.append((name, await outcome_of(twins.relay(make()))))
        return log

    assert asyncio.run(main()) == [
        ("done future", ("value", "done")),
        ("failed future", ("raised", "KeyError", "'failed'", ["outcome_of", "relay"])),
        ("coroutine", ("value", "returned")),
        ("failing coroutine", ("raised", "ValueError", "at once", ["relay", "fails_at_once"])),
        ("native coroutine", ("value", "done")),
        ("no awaitable", ("raised", "TypeError", "object int can't be used in 'await' expression",
                          ["outcome_of", "relay"])),
        "the loop turned",
        ("sleep(0)", ("value", "slept"))]


@KINDS
def test_an_await_that_suspends_at_its_start_takes_sends_throws_and_cancellation(twins):
    """After a first await that failed at once, the second yields at its start: the caller gets what it yielded,
    and sends, throws and a cancellation reach it."""
    class Step:
        def __await__(self):
            try:
                sent = yield "suspended"
            except KeyError:
                return "caught"
            return f"resumed with {sent}"

    for resumption, ended in [(lambda c: c.send("value"), "resumed with value"),
                              (lambda c: c.throw(KeyError("thrown")), "caught")]:
        coroutine = twins.fallback(fails_at_once(ValueError("at once")), Step())
        assert coroutine.send(None) == "suspended"
        assert inspect.getcoroutinestate(coroutine) == inspect.CORO_SUSPENDED
        assert coroutine.cr_await.gi_code.co_name == "__await__"
        with pytest.raises(StopIteration) as stopped:
            resumption(coroutine)
        assert stopped.value.value == ended

    async def cancels_its_task_and_fails_at_once():
        asyncio.current_task().cancel()
        raise ValueError("at once")

    async def main(cancelled_from_outside):
        pending = asyncio.get_running_loop().create_future()
        # A native coroutine awaited by the body waits on the future.
        first = fails_at_once(ValueError("at once")) if cancelled_from_outside else cancels_its_task_and_fails_at_once()
        task = asyncio.create_task(twins.fallback(first, probe.relay(pending)))
        await asyncio.sleep(0)
        if cancelled_from_outside:
            task.cancel()
        outcome, = await asyncio.gather(task, return_exceptions=True)
        return type(outcome).__name__, pending.cancelled()

    # A task cancelled while it runs through an await that ends at once is cancelled at its next suspension.
    assert [asyncio.run(main(outside)) for outside in (True, False)] == [("CancelledError", True)] * 2


def test_one_body_serves_both_twins():
    class Plain:
        def load(self, key):
            return key * 2

    class Suspending:
        async def load(self, key):
            await asyncio.sleep(0)
            return key * 3

    assert probe.load_both(Plain()) == ("aa", "bb")
    assert asyncio.run(probe.aload_both(Suspending())) == ("aaa", "bbb")


def test_send_throw_close_protocol():
    coroutine = probe.relay(asyncio.sleep(0))
    with pytest.raises(TypeError, match="just-started"):
        coroutine.send(1)
    assert coroutine.send(None) is None          # asyncio.sleep(0) yields a bare None
    with pytest.raises(StopIteration):
        coroutine.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)

    coroutine = probe.relay(asyncio.sleep(0))
    coroutine.send(None)
    with pytest.raises(ValueError, match="thrown"):
        coroutine.throw(ValueError("thrown"))

    coroutine = probe.relay(asyncio.sleep(0))
    coroutine.send(None)
    coroutine.close()
    coroutine.close()                            # safe twice
    with pytest.raises(RuntimeError):
        coroutine.send(None)
    sleep = asyncio.sleep(0)
    probe.relay(sleep).close()                   # never started: nothing runs
    sleep.close()


def test_thrown_error_can_be_handled_by_the_body_and_close_refuses_a_body_that_keeps_awaiting():
    coroutine = probe.fallback(asyncio.sleep(0), later("second", 0))
    coroutine.send(None)
    coroutine.throw(ValueError("first failed"))  # the body moves on to its second awaitable
    with pytest.raises(StopIteration) as stopped:
        while True:
            coroutine.send(None)
    assert stopped.value.value == "second"

    coroutine = probe.fallback(asyncio.sleep(0), asyncio.sleep(0))
    coroutine.send(None)
    with pytest.raises(RuntimeError, match="^coroutine ignored GeneratorExit$"):
        coroutine.close()


@pytest.mark.parametrize("make", [probe.relay, relay], ids=["native", "python"])
def test_next_never_steps_a_coroutine_in_any_state(make):
    """An await steps an iterator of its own: next() from outside never steps the coroutine, awaited or not."""
    coroutine = make(later("ran", 0))
    states = []

    def refused():
        with pytest.raises(TypeError, match="^'coroutine' object is not an iterator$"):
            next(coroutine)
        states.append(inspect.getcoroutinestate(coroutine))

    async def main():
        awaiting = asyncio.ensure_future(relay(coroutine))
        await asyncio.sleep(0)  # the coroutine waits in the awaiting task's await
        refused()
        return await awaiting

    refused()
    assert asyncio.run(main()) == "ran"
    refused()
    assert states == [inspect.CORO_CREATED, inspect.CORO_SUSPENDED, inspect.CORO_CLOSED]


@pytest.mark.parametrize("make", [probe.relay, relay], ids=["native", "python"])
def test_a_traced_await_steps_the_coroutine_it_took(make):
    """Under a trace function the interpreter's `await` drives what it awaits by next()."""
    lines = []

    def trace(frame, event, arg):
        lines.append(event)
        return trace

    sys.settrace(trace)
    try:
        result = asyncio.run(relay(make(later("traced"))))
    finally:
        sys.settrace(None)
    assert result == "traced" and lines


@pytest.mark.parametrize("make", [probe.relay, relay], ids=["native", "python"])
def test_await_iterator_of_a_suspended_coroutine_resumes_it(make):
    class Once:
        def __await__(self):
            yield "suspended"
            return "resumed"

    coroutine = make(Once())
    assert coroutine.send(None) == "suspended"
    with pytest.raises(StopIteration) as ended:
        next(coroutine.__await__())
    assert ended.value.value == "resumed"


@pytest.mark.parametrize("first", ["", "import warnings", "import sys; sys.set_coroutine_origin_tracking_depth(2)"],
                         ids=["plain", "warnings imported", "origins tracked"])
def test_a_coroutine_never_awaited_and_alive_at_exit_is_reported_as_the_interpreter_reports_it(first):
    """Reported while the interpreter finalizes, when it imports nothing any more: in a child interpreter."""
    script = f"""
        {first}
        from kerlox_testing import runtime_probe as probe

        async def relay(awaitable):
            return await awaitable

        kept = {{"native": probe.relay, "python": relay}}[__import__("sys").argv[1]](None)
    """
    native, python = (child(script, kind) for kind in ("native", "python"))
    assert (native.returncode, native.stdout, native.stderr) == (0, "", python.stderr)
    assert "coroutine 'relay' was never awaited" in python.stderr
