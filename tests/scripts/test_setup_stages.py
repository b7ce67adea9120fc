"""Every stage of the set-up fails loudly: the command stops there, with pip's status, and says where."""
import pytest

PINNED_TOOLS = "installing the pinned tools from the package index into .venv"
STAND_IN = "installing the stand-in framework (standin/) into .venv"
NATIVE = "building the native modules into .venv"


@pytest.mark.parametrize("failing, stage, runs_after", [
    ("install pip==25.3", PINNED_TOOLS, "-r requirements-dev.txt"),
    ("-r requirements-dev.txt", PINNED_TOOLS, "./standin"),
    ("./standin", STAND_IN, "-Cbuild-dir"),
    ("-Cbuild-dir", NATIVE, "example/main.py"),
])
def test_a_failing_pip_stops_the_command_and_the_last_line_names_its_stage(workspace, failing, stage, runs_after):
    done = workspace.run("main", pip={failing: 3})
    assert done.returncode == 3
    *_, last = done.stderr.splitlines()
    assert last.startswith(f"scripts/main: stopped with exit status 3 while {stage}")
    # pip's error shows; the warning about a find-links directory that does not exist here does not.
    assert f"ERROR: {failing} went wrong" in done.stderr and "WARNING: Location" not in done.stderr
    assert not [call for call in workspace.calls() if runs_after in " ".join(call["args"])]


@pytest.mark.parametrize("failing, blames_the_index", [("-r requirements-dev.txt", True), ("-Cbuild-dir", False)])
def test_an_unreachable_index_is_named_after_a_stage_that_fetches_from_it(workspace, failing, blames_the_index):
    index = (workspace.path / "no-index").as_uri()
    done = workspace.run("setup", pip={failing: 1}, env={"PIP_INDEX_URL": index})
    assert done.returncode == 1
    *_, stopped, last = done.stderr.splitlines()
    unreachable = f"scripts/setup: the package index {index} could not be reached"
    if blames_the_index:
        assert stopped.startswith(f"scripts/setup: stopped with exit status 1 while {PINNED_TOOLS}")
        assert last.startswith(unreachable)
    else:
        assert last.startswith(f"scripts/setup: stopped with exit status 1 while {NATIVE}")
        assert unreachable not in done.stderr


def test_ctrl_c_stops_the_set_up_with_status_130_and_says_where(workspace):
    done = workspace.interrupt("setup", pip={"./standin": "hang"})
    assert done.returncode == 130
    assert done.stderr.splitlines()[-1] == f"scripts/setup: interrupted (Ctrl-C) while {STAND_IN}"
    # pip's own last words pass the filter, and nothing runs after it.
    assert "ERROR: Operation cancelled by user" in done.stderr
    assert not [line for line in workspace.pip_calls() if "-Cbuild-dir" in line]


def test_the_stand_in_is_built_afresh_whatever_an_earlier_build_left(workspace):
    leftovers = [workspace.path / "standin" / "build" / "lib" / "kerlox_data" / "gone.py",
                 workspace.path / "standin" / "src" / "kerlox_standin.egg-info" / "SOURCES.txt"]
    for leftover in leftovers:
        leftover.parent.mkdir(parents=True)
        leftover.write_text("")
    assert workspace.run("setup").returncode == 0
    [install] = [call for call in workspace.calls() if "./standin" in call["args"]]
    assert install["standin_leftovers"] == []
