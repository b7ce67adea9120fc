"""What the interpreter's tools read from native coroutines, generators and functions, beside what they read
from the same steps written in Python: states, frames, origins, awaited objects and tracebacks."""
import asyncio
import inspect
import sys
import traceback
import types
import warnings
from pathlib import Path

import pytest

from children import child, run_child
from kerlox_testing import runtime_probe as probe
from probe_twins import generate, relay

ROOT = Path(__file__).resolve().parents[2]
PROBE_SOURCE = ROOT / "tests" / "native" / "runtime_probe.cpp"


class Watched:
    """An awaitable that suspends once and, while it runs, records how inspect sees the coroutine awaiting it."""

    def __init__(self, seen):
        self.seen, self.coroutine = seen, None

    def __await__(self):
        if self.coroutine is not None:
            self.seen.append(inspect.getcoroutinestate(self.coroutine))
        yield
        return "done"


@pytest.mark.parametrize("make", [probe.relay, relay], ids=["native", "python"])
def test_inspect_tells_the_state_of_a_coroutine(make):
    seen = []
    watched = Watched(seen)
    coroutine = watched.coroutine = make(watched)
    seen.append(inspect.getcoroutinestate(coroutine))
    coroutine.send(None)
    seen.append(inspect.getcoroutinestate(coroutine))
    with pytest.raises(StopIteration):
        coroutine.send(None)
    seen.append(inspect.getcoroutinestate(coroutine))

    closed = make(Watched([]))
    closed.send(None)
    closed.close()
    assert seen + [inspect.getcoroutinestate(closed)] == [
        inspect.CORO_CREATED, inspect.CORO_RUNNING, inspect.CORO_SUSPENDED, inspect.CORO_CLOSED, inspect.CORO_CLOSED]
    assert coroutine.cr_frame is None and closed.cr_frame is None


def source_line(frame):
    return PROBE_SOURCE.read_text().splitlines()[frame.f_lineno - 1]


def test_a_native_frame_names_the_body_and_stands_where_it_stands():
    coroutine = probe.relay(Watched([]))
    code, created = coroutine.cr_code, coroutine.cr_frame
    assert (code.co_name, code.co_filename) == ("relay", str(PROBE_SOURCE))
    other = probe.relay(None)
    assert code is other.cr_code and code.co_flags & inspect.CO_COROUTINE
    other.close()
    assert created.f_lasti == -1 and created.f_lineno == code.co_firstlineno and created.f_back is None
    assert '.name = "relay"' in source_line(created)  # the function's definition

    coroutine.send(None)
    suspended = coroutine.cr_frame
    assert suspended is coroutine.cr_frame and suspended.f_code.co_name == "relay"
    assert "co_await" in source_line(suspended)  # the await it stands at
    coroutine.close()


def test_native_code_objects_disassemble_refuse_to_run_and_take_a_debuggers_jump_inside_them():
    """Every interpreter API that reads, runs or jumps in a native function's code stays inside it: in a child
    whose allocator checks its buffers, as the interpreter sizes a jump's buffer by the bytecode and fills it from
    the line table."""
    lines = run_child("""
        import asyncio, dis, io, types
        from kerlox_testing import runtime_probe as probe

        def attempt(what, run):
            try:
                print(what, "returned", run())
            except Exception as error:
                print(what, type(error).__name__, error)

        for function, args, run in [(probe.read_len, (), lambda made: made),
                                    (probe.signature_probe, (1, 2, 3, 4), lambda made: made),
                                    (probe.relay, (None,), asyncio.run), (probe.generate, ("", str), next)]:
            code = function.__code__.replace(co_kwonlyargcount=0, co_argcount=len(args))  # all by position
            dis.dis(code, file=io.StringIO())
            attempt("exec", lambda: exec(code))
            attempt("eval", lambda: eval(code, {}))
            attempt("function", lambda: run(types.FunctionType(code, {})(*args)))

        class Once:
            def __await__(self):
                yield

        coroutine = probe.relay(Once())
        coroutine.send(None)
        frame = coroutine.cr_frame
        dis.dis(frame.f_code, file=io.StringIO())
        line = frame.f_lineno
        frame.f_trace = lambda *arguments: None  # what a debugger's trace function sets
        for offset in (0, 1, -1):
            try:
                frame.f_lineno = line + offset
                print("jump", offset, "landed on", frame.f_lineno - line)
            except ValueError as error:
                print("jump", offset, "ValueError", str(error).replace(str(line + offset), "that"))
        coroutine.close()
    """, PYTHONMALLOC="debug")
    refused = "RuntimeError {}() is native code: its code object cannot be run"
    missing = "TypeError {}() missing {} required positional argument{}"
    assert lines == [
        *[f"{way} {refused.format('read_len')}" for way in ("exec", "eval", "function")],
        *[f"{way} {missing.format('signature_probe', 4, 's')}: 'a', 'b', 'c', and 'd'" for way in ("exec", "eval")],
        f"function {refused.format('signature_probe')}",
        *[f"{way} {missing.format('relay', 1, '')}: 'awaitable'" for way in ("exec", "eval")],
        f"function {refused.format('relay')}",
        *[f"{way} {missing.format('generate', 2, 's')}: 'items' and 'transform'" for way in ("exec", "eval")],
        f"function {refused.format('generate')}",
        "jump 0 landed on 0", "jump 1 ValueError line that comes after the current code block",
        "jump -1 ValueError line that comes before the current code block"]


def test_await_chains_show_the_objects_really_awaited():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        native = probe.relay(future)
        python_awaiting_native = asyncio.ensure_future(relay(native))
        inner = relay(loop.create_future())
        native_awaiting_python = probe.relay(inner)
        task = asyncio.ensure_future(native_awaiting_python)
        await asyncio.sleep(0)
        # Python's await steps a native coroutine through its await iterator, as a compiled one's.
        chain = (type(python_awaiting_native.get_coro().cr_await), native_awaiting_python.cr_await)
        # An explicit __await__() still gives an iterator that a generator can delegate to.
        delegated = types.coroutine(lambda: (yield from probe.relay(asyncio.sleep(0, "via")).__await__()))()
        result = await delegated
        for waiting in (python_awaiting_native, task):
            waiting.cancel()
        await asyncio.gather(python_awaiting_native, task, return_exceptions=True)
        return chain == (type(native.__await__()), inner), result

    assert asyncio.run(main()) == (True, "via")


def test_tasks_name_the_running_method_in_their_repr_stack_and_debug_lines(caplog):
    async def main():
        loop = asyncio.get_running_loop()
        loop.slow_callback_duration = 0
        future = loop.create_future()
        task = asyncio.ensure_future(probe.relay(future))
        await asyncio.sleep(0)
        shown = repr(task), [frame.f_code.co_name for frame in task.get_stack()]
        future.set_result(None)
        await task
        return shown

    with caplog.at_level("WARNING", logger="asyncio"):
        text, stack = asyncio.run(main(), debug=True)
    assert f"coro=<relay() running at {PROBE_SOURCE}:" in text and stack == ["relay"]
    assert any(f"relay() running at {PROBE_SOURCE}:" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_origins_are_recorded_as_for_a_python_coroutine(depth):
    def make_both():
        native, python = probe.relay(None), relay(None)
        return native, python

    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        native, python = make_both()
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    assert native.cr_origin == python.cr_origin and (native.cr_origin is None) == (depth == 0)
    python.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del native
    (warning,) = caught
    assert ("Coroutine created at" in str(warning.message)) == (depth > 0)
    assert ("in make_both" in str(warning.message)) == (depth > 0)


@pytest.mark.parametrize("make", [probe.generate, generate], ids=["native", "python"])
def test_inspect_tells_the_state_of_a_generator(make):
    generator = make("ab", str.upper)
    states = [inspect.getgeneratorstate(generator)]
    assert next(generator) == "A"
    states.append(inspect.getgeneratorstate(generator))
    assert list(generator) == ["B"]
    states.append(inspect.getgeneratorstate(generator))
    assert states == [inspect.GEN_CREATED, inspect.GEN_SUSPENDED, inspect.GEN_CLOSED]
    assert (generator.__name__, generator.gi_code.co_name, generator.gi_frame) == ("generate", "generate", None)


def entries(error):
    """(file name, function, source line) of each traceback entry, outermost first."""
    return [(Path(entry.filename).name, entry.name, entry.line)
            for entry in traceback.extract_tb(error.__traceback__)]


def test_tracebacks_show_the_native_lines_from_any_working_directory(tmp_path):
    """Native code names its sources by their absolute paths, as the interpreter names a module's file: a folder
    that holds a file of the source's name relative to the project changes nothing."""
    decoy = tmp_path / PROBE_SOURCE.relative_to(ROOT)
    decoy.parent.mkdir(parents=True)
    decoy.write_text("an unrelated line\n" * 5000)
    done = child("""
        import traceback
        from kerlox_testing import runtime_probe as probe
        print(probe.check_exact_str.__code__.co_filename)
        try:
            probe.check_exact_str(1)
        except TypeError:
            traceback.print_exc()
    """, cwd=tmp_path)
    assert done.stdout.splitlines() == [str(PROBE_SOURCE)]
    assert "check_exact(a[0], &PyUnicode_Type" in done.stderr and "unrelated" not in done.stderr, done.stderr


def native_frames(error):
    return [frame for frame, _ in traceback.walk_tb(error.__traceback__) if frame.f_code.co_filename.endswith(".cpp")]


def test_errors_leaving_native_bodies_carry_their_entries_at_the_line_that_failed():
    """Each entry names the function, and the line of the call that failed: the check, the await, the call of
    the transform; its frame holds no caller and has the module's globals, as `__globals__` are."""
    with pytest.raises(TypeError) as raised:
        probe.check_exact_str(1)
    (file, name, line), = entries(raised.value)[-1:]
    assert (file, name) == ("runtime_probe.cpp", "check_exact_str") and 'check_exact(a[0], ' in line
    failures = [raised.value]

    async def failing():
        await asyncio.sleep(0)
        raise KeyError("inner")

    with pytest.raises(KeyError) as raised:
        asyncio.run(probe.relay(failing()))
    assert entries(raised.value)[-2:] == [("runtime_probe.cpp", "relay", "co_return co_await awaited(waiting);"),
                                          ("test_introspection.py", "failing", 'raise KeyError("inner")')]
    failures.append(raised.value)

    with pytest.raises(ZeroDivisionError) as raised:
        list(probe.generate([1, 0], lambda item: 1 / item))
    assert entries(raised.value)[-2][:2] == ("runtime_probe.cpp", "generate")
    assert "call{state.slot(1), item}" in entries(raised.value)[-2][2]
    failures.append(raised.value)

    for frame in (frame for error in failures for frame in native_frames(error)):
        assert frame.f_back is None and frame.f_globals is vars(probe)
