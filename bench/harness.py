"""bench/harness.py: timing a native module against its Python rendering, side by side, and stand-ins."""
import argparse
import asyncio
import atexit
import contextlib
import gc
import importlib.util
import json
import os
import shlex
import shutil
import subprocess
import sysconfig
import tempfile
import time
import types

SECTIONS = ("stand-in", "own-work")
_MISSING = object()


def arguments(description, repeats):
    """The flags every benchmark takes: which section to run and how many repeats."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--section", choices=SECTIONS + ("all",), default="all",
                        help="stand-in: the real stand-in framework around both; own-work: do-nothing "
                             "stand-ins in its place, so only the system's own work is left (default: both)")
    parser.add_argument("--repeats", type=int, default=repeats, help=f"best of this many runs (default {repeats})")
    options = parser.parse_args()
    options.sections = SECTIONS if options.section == "all" else (options.section,)
    return options


def best_times(python, native, repeats):
    """Best time of each side over `repeats` interleaved runs.

    `python` and `native` are set-ups: each call prepares one run (untimed) and returns the call to time.
    The order alternates between repeats so that a drift of the machine falls on both sides alike; the
    collector is off while a run is timed, as timeit does.
    """
    sides = {"python": python, "native": native}
    best = dict.fromkeys(sides, float("inf"))
    for repeat in range(repeats):
        names = list(sides) if repeat % 2 == 0 else list(reversed(sides))
        for name in names:
            run = sides[name]()
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                run()
                elapsed = time.perf_counter() - start
            finally:
                gc.enable()
            best[name] = min(best[name], elapsed)
    return best["python"], best["native"]


def compare(label, python, native, repeats, verify=None):
    """Time both sides and report them.

    `verify`, when given, checks after the runs that both sides gave the same results (for runs too long
    to make once more only for the check); the times are reported only when it passes.
    """
    python_time, native_time = best_times(python, native, repeats)
    if verify:
        verify()
    report(label, python_time, native_time)


def ready(call):
    """A set-up for a run that needs no preparation."""
    return lambda: call


def report(label, python_time, native_time):
    ratio = native_time / python_time
    print(f"  {label:<54} python {python_time * 1e3:9.2f} ms   native {native_time * 1e3:9.2f} ms"
          f"   native/python {ratio:5.2f}", flush=True)
    results = os.environ.get("KERLOX_BENCH_RESULTS")
    if results:
        with open(results, "a", encoding="utf-8") as out:
            out.write(json.dumps({"label": label, "python": python_time, "native": native_time}) + "\n")


def check_same(what, python_result, native_result):
    """A rendering that gives other results than the native module is wrong: it must not be measured."""
    if python_result != native_result:
        raise SystemExit(f"{what}: the Python rendering and the native module disagree\n"
                         f"  python: {python_result!r:.2000}\n  native: {native_result!r:.2000}")


@contextlib.contextmanager
def patched(modules, **names):
    """Bind `names` in every one of `modules` alike (a native module and its rendering), then restore them."""
    saved = [(module, name, module.__dict__.get(name, _MISSING)) for module in modules for name in names]
    for module in modules:
        for name, value in names.items():
            setattr(module, name, value)
    try:
        yield
    finally:
        for module, name, value in saved:
            if value is _MISSING:
                delattr(module, name)
            else:
                setattr(module, name, value)


def module(name, **attributes):
    """A stand-in for a module of the framework (the query vocabulary, say): a module object, as the real one."""
    made = types.ModuleType(name)
    made.__dict__.update(attributes)
    return made


class EventLoop:
    """One event loop for every asynchronous run, so that no run pays for making a loop."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def timed(self, make_coroutine):
        """A call to time: runs one coroutine made by `make_coroutine` to its end."""
        return lambda: self.loop.run_until_complete(make_coroutine())

    def repeated(self, call, count, is_async):
        """A call to time: `call()` made `count` times, each result awaited on the asynchronous road."""
        if is_async:
            async def calls():
                for _ in range(count):
                    await call()
            return self.timed(calls)

        def calls():
            for _ in range(count):
                call()
        return calls

    def close(self):
        self.loop.close()


def _compiled_stand_ins():
    """bench/stub.c, compiled for this interpreter into a private directory and imported.

    A stand-in written in Python costs more than the system's own work around it and would hide it."""
    folder = tempfile.mkdtemp(prefix="kerlox-bench-")
    atexit.register(shutil.rmtree, folder, True)
    target = os.path.join(folder, "bench_stub" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    subprocess.run([*compiler, "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    os.path.join(os.path.dirname(__file__), "stub.c"), "-o", target], check=True)
    found = importlib.util.spec_from_file_location("bench_stub", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_stub = _compiled_stand_ins()
# Nothing(answer): called with any arguments it answers `answer` (itself when none); `/` answers itself;
# it takes attributes.
Nothing = _stub.Nothing
# answer(value): an awaitable that gives `value` without suspending, a data-layer call whose work is left out.
answer = _stub.ready


# first(value, ...): answers its first argument. Storing(key)(value, mapping): stores `value` under `key`.
first = _stub.first
Storing = _stub.Storing


def choose(pairs):
    """A callable that answers, for a key, the value paired with that very object (no hashing): `pairs` are
    (key, value) pairs; equal keys that are distinct objects are distinct keys."""
    return _stub.Choice(tuple(pairs))
