"""An environment that an interrupted set-up left incomplete is made again; a Ctrl-C at any moment stops a
command; two commands do not work on one environment at once."""
import os
import random
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

MADE_AGAIN = "scripts/main: .venv is incomplete (no working pip, as after a set-up that was stopped); making it again"


@pytest.mark.parametrize("interrupted, loses_pip, made_again", [
    ({"venv": "hang"}, None, True),  # while the environment is made: its interpreter is in, pip is not yet
    ({"venv": "ignores"}, None, False),  # while a program that ignores Ctrl-C makes it, and finishes
    ({"pip": {"install pip==25.3": "hang"}}, "install pip==25.3", True),  # while pip replaces itself
    ({"pip": {"-r requirements-dev.txt": "hang"}}, None, False),  # while the pinned tools go in
])
def test_a_fresh_clone_interrupted_anywhere_recovers_with_one_more_command(workspace, interrupted, loses_pip,
                                                                           made_again):
    shutil.rmtree(workspace.path / ".venv")
    assert workspace.interrupt("main", loses_pip=loses_pip, **interrupted).returncode == 130
    again = workspace.run("main")
    assert again.returncode == 0, again.stderr
    assert (MADE_AGAIN in again.stderr.splitlines()) == made_again, again.stderr
    assert again.stdout.splitlines()[-2] == "the job ran"


def test_a_ctrl_c_at_any_moment_of_a_fresh_run_stops_it(workspace):
    # The job works until it is stopped, so that no Ctrl-C comes after the command's end.
    (workspace.path / "example" / "main.py").write_text("import time\nprint('the job ran', flush=True)\n"
                                                        "time.sleep(60)\n")
    for _ in range(6):
        shutil.rmtree(workspace.path / ".venv", ignore_errors=True)
        started = workspace.start("main")
        time.sleep(random.uniform(0, 0.6))
        os.killpg(started.pid, signal.SIGINT)
        done = workspace.finish(started)
        # Stopped, saying where; or, before the command has begun, ended by the signal as any program is.
        if done.returncode != -signal.SIGINT:
            assert done.returncode == 130, done.stderr
            assert re.fullmatch(r"scripts/main: interrupted \(Ctrl-C\) while .+", done.stderr.splitlines()[-1])


@pytest.mark.parametrize("hanging, stage", [
    # The program at work ignores Ctrl-C and finishes: the command stops before its next step.
    ({"venv": "ignores"}, "making the environment .venv"),
    # It stops on Ctrl-C and fails: the failure is reported as the interrupt.
    ({"pip": {"./standin": "hang"}}, "installing the stand-in framework (standin/) into .venv"),
])
def test_a_ctrl_c_that_bash_misses_still_stops_the_command(workspace, hanging, stage):
    # Sent to the command's children but not to bash itself, as when bash drops its own INT trap.
    shutil.rmtree(workspace.path / ".venv")
    started = workspace.start_hanging("main", **hanging)
    for child in children(started.pid):
        os.kill(int(child), signal.SIGINT)
    done = workspace.finish(started)
    assert done.returncode == 130, done.stderr
    assert done.stderr.splitlines()[-1] == f"scripts/main: interrupted (Ctrl-C) while {stage}"


def children(pid):
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            state, parent = stat.read_text().rsplit(")", 1)[1].split()[:2]
        except OSError:  # gone meanwhile
            continue
        if parent == str(pid):
            found.append(stat.parent.name)
    return found


def test_a_second_command_waits_for_the_first_even_when_that_one_is_killed(workspace):
    first = workspace.start_hanging("main", pip={"./standin": "hang"})
    second = workspace.start("main")
    try:
        waiting = second.stderr.readline()
        assert waiting == "scripts/main: another command is at work on .venv; waiting for it to finish\n"
        time.sleep(0.3)
        # Past the check of the interpreter it was given, nothing ran since the first command's pip hung.
        assert "./standin" in workspace.pip_calls()[-1]
        assert workspace.calls()[-1]["args"][0] == "-c"
    finally:
        os.killpg(first.pid, signal.SIGKILL)  # as kill -9 does: the lock's file stays behind
        first.wait()
    done = workspace.finish(second)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2] == "the job ran"
