"""Ctrl-C stops a run of the suite within moments, with pytest's status 2 and its summary, wherever it lands: in
a finaliser that the collector runs, in one run as a last reference goes, in a wait, in the executor's cycle
tests. A second Ctrl-C ends the run at once, even while the first waits for a teardown."""
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
WORK = "tests/until_interrupted.py"
CYCLES = "tests/migration/executors/test_standard_executor_cycles.py"
MOMENTS = 3  # random moments per place


def start(*tests):
    """pytest on the tests, from the project's root, in a session of its own as from a terminal."""
    return subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", *tests], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def wait_for(process, said, times=1):
    """Read what the run prints until it has said `said` so many times; return all of it."""
    seen = ""
    while seen.count(said) < times:
        char = process.stdout.read(1)
        assert char, f"the run ended before it said {said!r}:\n{seen}"
        seen += char
    return seen


def ctrl_c(process):
    os.killpg(process.pid, signal.SIGINT)
    return time.monotonic()


def outcome(process, since, seen=""):
    """(status, seconds from `since` to the end, what it printed)."""
    try:
        rest = process.communicate(timeout=15)[0]
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode, time.monotonic() - since, seen + rest


# Where the Ctrl-C lands: the tests that run, what they print as they go (a test once it is at work, or each
# test passed), after how many of those it may come, and how long after the last of them at most.
PLACES = {"a finaliser the collector runs": (f"{WORK}::test_collecting_garbage", "working", 1, 0.3),
          "a finaliser run as a last reference goes": (f"{WORK}::test_freeing_objects", "working", 1, 0.3),
          "a wait": (f"{WORK}::test_waiting", "working", 1, 0.3),
          # Within the file's 29 tests, each of which takes longer than the wait.
          "the executor's cycle tests": (CYCLES, ".", 25, 0.005)}


@pytest.mark.parametrize("place", PLACES)
def test_ctrl_c_stops_the_run_within_moments_with_status_2(place):
    test, said, most, longest = PLACES[place]
    for _ in range(MOMENTS):
        run = start(test)
        seen = wait_for(run, said, random.randint(1, most))
        time.sleep(random.uniform(0, longest))
        status, took, printed = outcome(run, ctrl_c(run), seen)
        assert (status, took < 5) == (2, True), f"Ctrl-C in {place}: status {status} after {took:.1f} s\n{printed}"
        # pytest's own line: the interrupt raised, or a test's set-up interrupted and the run stopped after it
        assert {"KeyboardInterrupt", "Interrupted: Ctrl-C"} & set(re.findall(r"!+ (.+?) !+$", printed, re.M)), printed
        assert "Exception ignored" not in printed, printed


def test_a_second_ctrl_c_ends_the_run_at_once_while_the_first_waits_for_a_teardown():
    run = start(f"{WORK}::test_with_a_slow_teardown")
    seen = wait_for(run, "working")
    ctrl_c(run)
    seen = wait_for(run, "tearing down")
    status, took, printed = outcome(run, ctrl_c(run), seen)
    assert (status, took < 2) == (-signal.SIGINT, True), printed
