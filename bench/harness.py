"""bench/harness.py: measuring a native module against its Python rendering (and the rendering compiled by
Cython), side by side, and stand-ins."""
import argparse
import asyncio
import atexit
import contextlib
import gc
import importlib.util
import itertools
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
_only = ""  # measure only the lines whose label holds this text (--only)
# The folder of the renderings compiled by Cython, when bench/run --cython set it.
_CYTHON_BUILD = os.environ.get("KERLOX_BENCH_CYTHON")
# Under bench/run --count each side's runs are counted, not timed: so many of them, the fewest reported.
COUNTED_RUNS = 3


def arguments(description, repeats):
    """The flags every benchmark takes: which section to run and how many repeats."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--section", choices=SECTIONS + ("all",), default="all",
                        help="stand-in: the real stand-in framework around every side; own-work: do-nothing "
                             "stand-ins in its place, so only the system's own work is left (default: both)")
    parser.add_argument("--repeats", type=int, default=repeats, help=f"best of this many runs (default {repeats})")
    parser.add_argument("--only", metavar="TEXT", default="",
                        help="measure only the lines whose label holds this text (their result checks still run)")
    options = parser.parse_args()
    options.sections = SECTIONS if options.section == "all" else (options.section,)
    global _only
    _only = options.only
    return options


def sides(rendering, native):
    """The modules measured, by side: the rendering as plain Python, the same rendering compiled by Cython when
    bench/run --cython built it, and the native module."""
    measured = {"python": rendering}
    if _CYTHON_BUILD:
        measured["cython"] = _cython_compiled(rendering)
    measured["native"] = native
    return measured


def _runs(setups, repeats, measure):
    """Every side's runs, `repeats` each, and what `measure(side, run)` gave for each: {side: [value, ...]}.

    `setups` are by side: each call prepares one run (untimed) and returns the call to measure. The order
    alternates between repeats so that a drift of the machine falls on every side alike; the collector is off
    while a run is measured, as timeit does.
    """
    measured = {side: [] for side in setups}
    for repeat in range(repeats):
        order = list(setups) if repeat % 2 == 0 else list(reversed(setups))
        for side in order:
            run = setups[side]()
            gc.collect()
            gc.disable()
            try:
                measured[side].append(measure(side, run))
            finally:
                gc.enable()
    return measured


def _timed(side, run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(label, setups, repeats, verify=None):
    """Measure every side and report it: the best time of `repeats` runs, or under bench/run --count each run's
    instruction count, which callgrind writes out.

    `verify`, when given, checks after the runs that the sides gave the same results (for runs too long to
    make once more only for the check); the measures are reported only when it passes.
    """
    if _only not in label:
        return
    if _callgrind:
        _runs(setups, COUNTED_RUNS, lambda side, run: _counted(f"{label} | {side}", run))
        if verify:
            verify()
        print(f"  {label:<54} counted, {COUNTED_RUNS} runs a side", flush=True)
        return
    best = {side: min(times) for side, times in _runs(setups, repeats, _timed).items()}
    if verify:
        verify()
    report(label, best)


def _counted(label, run):
    _callgrind.start()
    run()
    _callgrind.stop(label)


def ready(call):
    """A set-up for a run that needs no preparation."""
    return lambda: call


def report(label, times):
    line = "   ".join(f"{side} {seconds * 1e3:9.2f} ms" for side, seconds in times.items())
    ratios = "   ".join(f"native/{side} {times['native'] / times[side]:5.2f}" for side in times if side != "native")
    print(f"  {label:<54} {line}   {ratios}", flush=True)
    results = os.environ.get("KERLOX_BENCH_RESULTS")
    if results:
        with open(results, "a", encoding="utf-8") as out:
            out.write(json.dumps({"label": label, **times}) + "\n")


SIDE_NAMES = {"python": "the Python rendering", "cython": "the Cython-compiled rendering"}


def check_same(what, results):
    """A rendering that gives other results than the native module is wrong: it must not be measured.

    `results` are by side, the native module's last."""
    native_result = results["native"]
    for side, result in results.items():
        if result != native_result:
            raise SystemExit(f"{what}: {SIDE_NAMES[side]} and the native module disagree\n"
                             f"  {side}: {result!r:.2000}\n  native: {native_result!r:.2000}")


@contextlib.contextmanager
def patched(modules, **names):
    """Bind `names` in every one of `modules` alike (a native module and its renderings), then restore them."""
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


def _compiled(source, name):
    """A module of bench/ written in C, compiled for this interpreter into a private directory and imported."""
    folder = tempfile.mkdtemp(prefix="kerlox-bench-")
    atexit.register(shutil.rmtree, folder, True)
    target = os.path.join(folder, name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    subprocess.run([*compiler, "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    os.path.join(os.path.dirname(__file__), source), "-o", target], check=True)
    return _imported(name, target)


def _imported(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _cython_compiled(rendering):
    """The rendering's compilation that bench/cython_renderings.py made, under the rendering's own module name."""
    name = rendering.__name__.rpartition(".")[2]
    path = os.path.join(_CYTHON_BUILD, name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(path):
        raise SystemExit(f"no Cython compilation of {name} in {_CYTHON_BUILD}: bench/run --cython makes them")
    return _imported(name, path)


# Under bench/run --count, callgrind's client requests.
_callgrind = None
if os.environ.get("KERLOX_BENCH_COUNT"):
    _callgrind = _compiled("callgrind.c", "bench_callgrind")
    if not _callgrind.on_callgrind():
        raise SystemExit("KERLOX_BENCH_COUNT is set but this is not running under callgrind: use bench/run --count")
    # The stand-in framework's identifiers carry the clock in hex, and a hex digit costs more or less to write
    # by its value: with a clock that stands still the counts are the same from one run of bench/run to the next.
    from kerlox_utils.utils import identifier
    identifier.time = types.SimpleNamespace(time_ns=itertools.repeat(1_700_000_000_000_000_000).__next__)

# A stand-in written in Python costs more than the system's own work around it and would hide it: these are C.
_stub = _compiled("stub.c", "bench_stub")
# Nothing(answer): called with any arguments it answers `answer` (itself when none); `/` answers itself;
# it takes attributes.
Nothing = _stub.Nothing
# answer(value): an awaitable that gives `value` without suspending, a data-layer call whose work is left out.
answer = _stub.ready


# first(value, ...): answers its first argument. Storing(key)(value, mapping): stores `value` under `key`, after
# giving a dict without `__builtins__` the running code's builtins, as `eval` does.
first = _stub.first
Storing = _stub.Storing


def choose(pairs):
    """A callable that answers, for a key, the value paired with that very object (no hashing): `pairs` are
    (key, value) pairs; equal keys that are distinct objects are distinct keys."""
    return _stub.Choice(tuple(pairs))
