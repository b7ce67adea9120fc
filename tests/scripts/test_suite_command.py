"""scripts/test: each suite's block ends with its build, pytest's status and the time; the status is pytest's."""
import re

import pytest

RELEASE = "release build: pytest's exit status {} ({}), the suite took N s"
SANITIZER = "sanitizer build: pytest's exit status {} ({}), the suite took N s"


@pytest.mark.parametrize("skip, statuses, status, ending", [
    # No fake for the release suite: pytest really runs, on a selection that is empty.
    ("1", {}, 5, [RELEASE.format(5, "no tests collected"),
                  "sanitizer build: not run, as KERLOX_SKIP_SANITIZE=1 asks"]),
    ("0", {".venv": 1}, 1, [RELEASE.format(1, "some failed"),
                            "sanitizer build: not run, as the suite did not pass on the release build"]),
    ("0", {".venv": 0, ".venv-sanitize": 5}, 5, [RELEASE.format(0, "all passed"),
                                                 SANITIZER.format(5, "no tests collected")]),
    ("0", {".venv": 0, ".venv-sanitize": 134}, 134, [RELEASE.format(0, "all passed"),
                                                     SANITIZER.format(134, "ended by SIGABRT")]),
])
def test_each_suite_ends_with_its_status_and_time_and_the_command_returns_pytest_s(
        workspace, skip, statuses, status, ending):
    done = workspace.run("test", "-k", "no_such_test", pytest=statuses, env={"KERLOX_SKIP_SANITIZE": skip})
    assert done.returncode == status, done.stderr
    ran = [re.sub(r"took \d+ s", "took N s", line) for line in done.stdout.splitlines()
           if line.startswith(("release build", "sanitizer build"))]
    assert ran == ending, done.stdout
    assert bool(workspace.pip_calls(".venv-sanitize")) == (".venv-sanitize" in statuses)


def test_ctrl_c_in_the_suite_still_closes_its_block_and_then_stops_the_command(workspace):
    done = workspace.interrupt("test", pytest={".venv": "hang"})
    assert done.returncode == 130
    assert re.sub(r"took \d+ s", "took N s", done.stdout.splitlines()[-1]) == RELEASE.format(2, "interrupted")
    assert done.stderr.splitlines()[-1] == (
        "scripts/test: interrupted (Ctrl-C) while running the suite on the release build (.venv)")
    assert not workspace.pip_calls(".venv-sanitize")
