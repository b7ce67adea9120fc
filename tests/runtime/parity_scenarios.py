"""tests/runtime/parity_scenarios.py: steps run on a native coroutine or generator and on its Python twin.

Run as `python parity_scenarios.py SCENARIO KIND` (KIND: native or python): it prints the outcome's repr,
which must be the same for both kinds. Each run is a child interpreter, so a crash fails one scenario.
"""
import asyncio
import collections
import collections.abc
import gc
import inspect
import sys
import threading
import warnings
import weakref
from types import SimpleNamespace

from kerlox_testing import runtime_probe as probe
from probe_twins import acollect, generate, relay, within


# ---- the Python twins of the probe's native functions ------------------------------------------------

TWINS = {
    "python": SimpleNamespace(relay=relay, within=within, acollect=acollect, generate=generate),
    "native": SimpleNamespace(relay=probe.relay, within=probe.within, acollect=probe.acollect,
                              generate=probe.generate),
}


# ---- helpers ----------------------------------------------------------------------------------------

def outcome(call):
    """What a call gave: its value, or the type and text of what it raised (and the cause's type)."""
    try:
        return ("value", call())
    except BaseException as error:
        cause = type(error.__cause__).__name__ if error.__cause__ is not None else None
        value = getattr(error, "value", None) if isinstance(error, StopIteration) else None
        return ("raised", type(error).__name__, str(error), value, cause)


class Hook:
    """An awaitable that logs its steps; the first step after the start calls `on_step(step)`, which may call
    back into its awaiter (once: a nested call is only logged)."""

    def __init__(self, on_step=lambda step: None, log=None):
        self.on_step = on_step
        self.log = [] if log is None else log
        self.started = self.called_back = False

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def _step(self, step):
        self.log.append(("hook", step))
        if not self.called_back:
            self.called_back = True
            self.on_step(step)

    def send(self, value):
        if not self.started:
            self.started = True
            return "first"
        self._step("send")
        raise StopIteration(f"sent {value!r}")

    def throw(self, typ, val=None, tb=None):
        self._step("throw")
        raise StopIteration("caught")

    def close(self):
        self._step("close")


class Pending:
    """An awaitable that suspends for ever (until it is closed)."""

    def __await__(self):
        while True:
            yield "pending"


class Context:
    """A context manager that logs how it was left."""

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")

    def __exit__(self, typ, value, tb):
        self.log.append(("exit", None if typ is None else typ.__name__))


SCENARIOS = {}


def scenario(name, **bound):
    def register(function):
        SCENARIOS[name] = lambda twins: function(twins, **bound)
        return function
    return register


# ---- 1. re-entry into a coroutine while it resumes what it awaits --------------------------------------

REENTRIES = {
    "send": lambda coroutine: coroutine.send(None),
    "throw": lambda coroutine: coroutine.throw(KeyError("again")),
    "close": lambda coroutine: coroutine.close(),
}
RESUMPTIONS = {
    "send": lambda coroutine: coroutine.send("value"),
    "throw": lambda coroutine: coroutine.throw(KeyError("outer")),
    "close": lambda coroutine: coroutine.close(),
}


def reenter_while_resuming(twins, resumption, thread):
    log = []

    def reenter_all(step):
        for name, reentry in REENTRIES.items():
            log.append((step, name, outcome(lambda: reentry(coroutine))))
        log.append(("running", coroutine.cr_running))

    def on_step(step):
        if thread:  # the first resumption waits on the interpreter lock meanwhile
            other = threading.Thread(target=reenter_all, args=(step,))
            other.start()
            other.join()
        else:
            reenter_all(step)

    coroutine = twins.relay(Hook(on_step, log))
    log.append(coroutine.send(None))
    log.append(outcome(lambda: RESUMPTIONS[resumption](coroutine)))
    log.append(outcome(lambda: coroutine.send(None)))
    return log


for _resumption in RESUMPTIONS:
    for _thread in (False, True):
        scenario(f"reenter_coroutine_during_{_resumption}{'_from_thread' if _thread else ''}",
                 resumption=_resumption, thread=_thread)(reenter_while_resuming)


# ---- 2. re-entry into a generator while it produces an item ---------------------------------------------

GENERATOR_REENTRIES = {
    "next": lambda generator: next(generator),
    "send": lambda generator: generator.send(None),
    "throw": lambda generator: generator.throw(KeyError("again")),
    "close": lambda generator: generator.close(),
}


def reenter_generator(twins, thread=False):
    log = []

    def reenter_all():
        for name, reentry in GENERATOR_REENTRIES.items():
            log.append((name, outcome(lambda: reentry(generator))))

    def transform(item):
        if item == 2:
            if thread:
                other = threading.Thread(target=reenter_all)
                other.start()
                other.join()
            else:
                reenter_all()
        return item * 10

    generator = twins.generate(iter([1, 2, 3]), transform)
    log.append(list(generator))
    return log


scenario("reenter_generator")(reenter_generator)
scenario("reenter_generator_from_thread", thread=True)(reenter_generator)


# ---- 3. a second awaiter of a suspended coroutine -------------------------------------------------------

def second_awaiter(twins, first_awaits):
    log = []

    async def main():
        future = asyncio.get_running_loop().create_future()
        coroutine = twins.relay(future)

        async def awaiter():
            return await coroutine

        async def second():
            try:
                await coroutine
            except RuntimeError as error:
                log.append(("second", str(error)))
            await asyncio.sleep(10)

        first = asyncio.create_task(awaiter() if first_awaits else coroutine)
        await asyncio.sleep(0)  # the first task now waits on the future
        log.append(("awaiting", coroutine.cr_await is not None))
        other = asyncio.create_task(second())
        await asyncio.sleep(0)
        other.cancel()
        log.append(("second cancelled", (await asyncio.gather(other, return_exceptions=True))[0].__class__.__name__))
        future.set_result("result")
        log.append(("first", await first))

    asyncio.run(main())
    return log


scenario("second_awaiter_of_a_task_coroutine", first_awaits=False)(second_awaiter)
scenario("second_awaiter_of_an_awaited_coroutine", first_awaits=True)(second_awaiter)


# ---- 4. throw() and close() at each stage ---------------------------------------------------------------

COROUTINE_STEPS = {
    "start": lambda coroutine: coroutine.send(None),
    "send": lambda coroutine: coroutine.send("value"),
    "send_value_first": lambda coroutine: coroutine.send(1),
    "throw": lambda coroutine: coroutine.throw(ValueError("thrown")),
    "throw_class": lambda coroutine: coroutine.throw(ValueError),
    "throw_class_and_value": lambda coroutine: coroutine.throw(ValueError, ValueError("pair")),
    "throw_stop": lambda coroutine: coroutine.throw(StopIteration("stop")),
    "throw_exit": lambda coroutine: coroutine.throw(GeneratorExit),
    "throw_not_an_exception": lambda coroutine: coroutine.throw(5),
    "throw_instance_and_value": lambda coroutine: coroutine.throw(ValueError("a"), 1),
    "throw_bad_traceback": lambda coroutine: coroutine.throw(ValueError, None, 5),
    "throw_nothing": lambda coroutine: coroutine.throw(),
    "throw_four": lambda coroutine: coroutine.throw(ValueError, ValueError("four"), None, None),
    "close": lambda coroutine: coroutine.close(),
}


def coroutine_steps(twins, steps, through_await=False):
    """The steps on a coroutine, or on the iterator its __await__ returns."""
    log = []
    coroutine = twins.relay(Hook(log=log))
    target = coroutine.__await__() if through_await else coroutine
    for step in steps:
        log.append((step, outcome(lambda: COROUTINE_STEPS[step](target))))
    return log


for _name, _steps in {
    "throw_after_the_end": ["start", "send", "throw", "throw_not_an_exception", "close", "throw", "send"],
    "invalid_throws_leave_an_unstarted_coroutine_usable": [
        "throw_not_an_exception", "throw_instance_and_value", "throw_bad_traceback", "start", "send"],
    "throw_arguments_go_unchecked_to_the_awaited_object": ["start", "throw_not_an_exception", "send"],
    "throw_before_the_start_ends_it": ["throw", "start", "close", "throw"],
    "throw_a_class_before_the_start": ["throw_class_and_value", "send"],
    "throw_stop_iteration_before_the_start": ["throw_stop", "close"],
    "throw_into_a_suspended_coroutine": ["start", "throw_class", "send"],
    "throw_generator_exit_closes_what_it_awaits": ["start", "throw_exit", "send"],
    "close_at_each_stage": ["close", "close", "start"],
    "close_a_suspended_coroutine": ["start", "close", "close", "send"],
    "send_a_value_before_the_start": ["send_value_first", "start", "send"],
}.items():
    scenario(_name, steps=_steps)(coroutine_steps)
# throw() with no argument or more than three, at each stage: refused before any is read.
WRONG_THROWS = ["throw_nothing", "throw_four", "start", "throw_nothing", "throw_four", "send", "throw_nothing",
                "throw_four"]
scenario("throw_with_a_wrong_number_of_arguments", steps=WRONG_THROWS)(coroutine_steps)
scenario("await_iterator_throw_with_a_wrong_number_of_arguments", steps=WRONG_THROWS, through_await=True)(
    coroutine_steps)


@scenario("throw_into_an_awaited_iterator_without_throw")
def throw_without_throw_method(twins):
    coroutine = twins.relay(Pending())
    return [coroutine.send(None), outcome(lambda: coroutine.throw(KeyError("k"))),
            outcome(lambda: coroutine.send(None))]


# ---- 5. introspection -----------------------------------------------------------------------------------

@scenario("introspection")
def introspection(twins):
    log = []

    def inside(step):
        log.append(("inside", coroutine.cr_running, coroutine.cr_await, inspect.getcoroutinestate(coroutine)))

    hook = Hook(inside)
    coroutine = twins.relay(hook)
    log.append(("created", coroutine.cr_running, coroutine.cr_await, hasattr(coroutine, "cr_frame"),
                hasattr(coroutine, "cr_code")))
    coroutine.send(None)
    log.append(("suspended", coroutine.cr_running, coroutine.cr_await is hook))
    log.append(outcome(lambda: coroutine.send(None)))
    log.append(("ended", coroutine.cr_running, coroutine.cr_await, inspect.getcoroutinestate(coroutine)))
    return log


# ---- 6. a coroutine that is never awaited --------------------------------------------------------------

@scenario("never_awaited_warns")
def never_awaited(twins):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        twins.relay(Hook())                      # dropped unstarted: warns
        coroutine = twins.relay(Hook())
        coroutine.send(None)
        del coroutine                            # started: closed, no warning
        coroutine = twins.relay(Hook())
        coroutine.close()
        del coroutine                            # closed before the start: no warning
        coroutine = twins.relay(Hook())
        outcome(lambda: coroutine.send(1))
        del coroutine                            # refused its first send: still never awaited
        gc.collect()
    return [(warning.category.__name__, str(warning.message)) for warning in caught]


# ---- 7. asynchronous iteration -------------------------------------------------------------------------

class Countdown:
    """An asynchronous iterator whose __anext__ raises StopAsyncIteration itself at the end."""

    def __init__(self, count):
        self.count = count

    def __aiter__(self):
        return self

    def __anext__(self):
        if self.count == 0:
            raise StopAsyncIteration
        self.count -= 1
        return asyncio.sleep(0, self.count)


class NextGivesPlainValues(Countdown):
    def __anext__(self):
        return 5


class NextFails(Countdown):
    def __anext__(self):
        raise KeyError("next failed")


class AiterWithoutAnext:
    def __aiter__(self):
        return object()


class AiterOnTheInstance:
    def __init__(self):
        self.__aiter__ = lambda: Countdown(2)


class AiterRaisesStopIteration:
    def __aiter__(self):
        raise StopIteration


class EndsInTheAwaitable(Countdown):
    def __anext__(self):
        async def step():
            await asyncio.sleep(0)
            if self.count == 0:
                raise StopAsyncIteration
            self.count -= 1
            return self.count
        return step()


@scenario("async_for")
def async_for(twins):
    iterables = [Countdown(3), EndsInTheAwaitable(2), [1, 2], NextGivesPlainValues(1), NextFails(1),
                 AiterWithoutAnext(), AiterOnTheInstance(), AiterRaisesStopIteration()]
    return [outcome(lambda: asyncio.run(twins.acollect(iterable))) for iterable in iterables]


# ---- 8. the generator protocol ------------------------------------------------------------------------

GENERATOR_STEPS = {
    "next": lambda generator: next(generator),
    "send_none": lambda generator: generator.send(None),
    "send": lambda generator: generator.send("value"),
    "throw": lambda generator: generator.throw(ValueError("thrown")),
    "throw_class": lambda generator: generator.throw(ValueError),
    "throw_not_an_exception": lambda generator: generator.throw(5),
    "throw_bad_traceback": lambda generator: generator.throw(ValueError, None, 5),
    "throw_exit": lambda generator: generator.throw(GeneratorExit),
    "throw_stop": lambda generator: generator.throw(StopIteration("stop")),
    "throw_nothing": lambda generator: generator.throw(),
    "throw_four": lambda generator: generator.throw(ValueError, ValueError("four"), None, None),
    "close": lambda generator: generator.close(),
    "rest": lambda generator: list(generator),
}


def generator_steps(twins, steps, transform=lambda item: item * 10):
    generator = twins.generate(iter([1, 2, 3]), transform)
    return [(step, outcome(lambda: GENERATOR_STEPS[step](generator))) for step in steps]


def stop_at_two(item):
    if item == 2:
        raise StopIteration("inner")
    return item


def fail_at_two(item):
    if item == 2:
        raise KeyError("transform failed")
    return item


for _name, _steps in {
    "generator_send": ["send", "send_none", "send", "next", "rest", "send", "next"],
    "generator_throw_when_suspended": ["next", "throw", "next", "throw"],
    "generator_throw_before_the_start": ["throw_class", "next", "close"],
    "generator_invalid_throws_leave_it_usable": ["throw_not_an_exception", "next", "throw_bad_traceback", "rest"],
    "generator_throw_generator_exit": ["next", "throw_exit", "next"],
    "generator_throw_stop_iteration": ["next", "throw_stop", "next"],
    "generator_close_at_each_stage": ["close", "close", "next"],
    "generator_close_when_suspended": ["next", "close", "next", "send"],
    "generator_close_when_exhausted": ["rest", "close", "throw"],
    "generator_throw_with_a_wrong_number_of_arguments": ["throw_nothing", "throw_four", "next", "throw_nothing",
                                                         "throw_four", "rest", "throw_nothing", "throw_four"],
}.items():
    scenario(_name, steps=_steps)(generator_steps)
scenario("generator_step_raising_stop_iteration", steps=["next", "next", "next"], transform=stop_at_two)(
    generator_steps)
scenario("generator_step_failing", steps=["next", "next", "next"], transform=fail_at_two)(generator_steps)


@scenario("generator_types")
def generator_types(twins):
    generator = twins.generate(iter([]), str)
    return [isinstance(generator, collections.abc.Generator), iter(generator) is generator,
            issubclass(type(generator), collections.abc.Iterator)]


# ---- 9. cycles through coroutines and generators -------------------------------------------------------

async def in_context(holder, log):
    with Context(log):
        await Pending()


async def in_transaction(holder, log):
    from kerlox_data.transactions import async_atomic  # imported here: the other scenarios start faster
    try:
        async with async_atomic() as transaction:
            await Pending()
    finally:
        log.append(("transaction", transaction.state))


def build_cycle(twins, shape, log):
    """One object cycle through a coroutine or generator; returns the object to watch."""
    holder = SimpleNamespace()
    hook = Hook(log=log)
    hook.holder = holder  # the way back: the coroutine keeps the hook (its argument or what it awaits)
    if shape == "unstarted":
        holder.runner = twins.relay(hook)
    elif shape == "suspended":
        holder.runner = twins.relay(hook)
        holder.runner.send(None)
    elif shape == "context_in_awaited":
        holder.runner = twins.relay(in_context(holder, log))
        holder.runner.send(None)
    elif shape == "transaction_in_awaited":
        holder.runner = twins.relay(in_transaction(holder, log))
        holder.runner.send(None)
    elif shape == "context_in_body":
        holder.runner = twins.within(Context(log), hook)
        holder.runner.send(None)
    elif shape == "awaited_by_python":
        holder.inner = twins.relay(hook)
        holder.runner = relay(holder.inner)
        holder.runner.send(None)
    elif shape == "generator_unstarted":
        holder.runner = twins.generate(iter([1, 2]), lambda item: holder)
    elif shape == "generator_suspended":
        holder.runner = twins.generate(iter([1, 2]), lambda item: holder)
        next(holder.runner)
    return holder.runner


def collect_cycles(twins, shape):
    log = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gc.collect()
        gc.disable()
        refs = [weakref.ref(build_cycle(twins, shape, log)) for _ in range(50)]
        alive_before = sum(ref() is not None for ref in refs)
        gc.collect()
        gc.enable()
    events = collections.Counter(repr(event) for event in log)
    messages = collections.Counter(f"{warning.category.__name__}: {warning.message}" for warning in caught)
    return [alive_before, sum(ref() is not None for ref in refs), sorted(events.items()), sorted(messages.items())]


for _shape in ["unstarted", "suspended", "context_in_awaited", "transaction_in_awaited", "context_in_body",
               "awaited_by_python", "generator_unstarted", "generator_suspended"]:
    scenario(f"collect_{_shape}", shape=_shape)(collect_cycles)


if __name__ == "__main__":
    name, kind = sys.argv[1:]
    print(repr(SCENARIOS[name](TWINS[kind])))
