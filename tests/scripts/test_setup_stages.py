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
def test_a_failing_pip_stops_the_command_and_a_line_names_its_stage(workspace, failing, stage, runs_after):
    done = workspace.run("main", pip={failing: 3})
    assert done.returncode == 3
    *_, stopped, last = done.stderr.splitlines()
    if stage == NATIVE:
        stopped = last
    else:  # the index that a stage which fetches from it used comes last
        assert last.startswith("scripts/main: pip was told to use the package index ")
    assert stopped.startswith(f"scripts/main: stopped with exit status 3 while {stage}")
    # pip's error shows; the warning about a find-links directory that does not exist here does not.
    assert f"ERROR: {failing} went wrong" in done.stderr and "WARNING: Location" not in done.stderr
    assert not [call for call in workspace.calls() if runs_after in " ".join(call["args"])]


@pytest.mark.parametrize("failing, env, loses_pip, said", [
    # The index that pip was told to use, and where: whether it answers or not.
    ("-r requirements-dev.txt", {"PIP_INDEX_URL": "{no_index}"}, None,
     "pip was told to use the package index {no_index} (from PIP_INDEX_URL), which could not be reached "
     "(check the network or a proxy)"),
    ("./standin", {}, None, "pip was told to use the package index {index} (from PIP_INDEX_URL), which answers"),
    ("./standin", {"PIP_INDEX_URL": None, "PIP_CONFIG_FILE": "{config}"}, None,
     "pip was told to use the package index {no_index} (from pip's configuration, global.index-url), which "
     "could not be reached (check the network or a proxy)"),
    # An environment whose pip is gone says so, not that the index is out of reach.
    ("install pip==25.3", {"PIP_INDEX_URL": "{no_index}"}, "install pip==25.3",
     ".venv has no working pip; the next command makes it again"),
    # A stage that does not fetch names no index.
    ("-Cbuild-dir", {"PIP_INDEX_URL": "{no_index}"}, None,
     "stopped with exit status 1 while building the native modules into .venv: release build, with the "
     "test-only modules"),
])
def test_after_a_failing_stage_the_last_line_names_the_index_or_a_missing_pip(workspace, failing, env, loses_pip,
                                                                              said):
    places = {"index": (workspace.path / "index").as_uri(), "no_index": (workspace.path / "no-index").as_uri(),
              "config": workspace.path / "pip.conf"}
    places["config"].write_text(f"[global]\nindex-url = {places['no_index']}\n")
    env = {name: value and value.format(**places) for name, value in env.items()}
    done = workspace.run("setup", pip={failing: 1}, loses_pip=loses_pip, env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "scripts/setup: " + said.format(**places)


def test_ctrl_c_stops_the_set_up_with_status_130_and_says_where(workspace):
    done = workspace.interrupt("setup", pip={"./standin": "hang"})
    assert done.returncode == 130
    assert done.stderr.splitlines()[-1] == f"scripts/setup: interrupted (Ctrl-C) while {STAND_IN}"
    # pip's own last words pass the filter, and nothing runs after it.
    assert "ERROR: Operation cancelled by user" in done.stderr
    assert not [line for line in workspace.pip_calls() if "-Cbuild-dir" in line]


def test_a_stage_ended_by_the_signal_of_ctrl_c_is_reported_once_as_interrupted(workspace):
    # As when bash ends the command on a Ctrl-C by itself, before or part way through the command's own trap.
    done = workspace.run("setup", pip={"./standin": "sigint"})
    assert done.returncode == 130
    assert done.stderr.splitlines()[-1] == f"scripts/setup: interrupted (Ctrl-C) while {STAND_IN}"
    assert "stopped with exit status" not in done.stderr


def test_the_stand_in_is_built_afresh_whatever_an_earlier_build_left(workspace):
    leftovers = [workspace.path / "standin" / "build" / "lib" / "kerlox_data" / "gone.py",
                 workspace.path / "standin" / "src" / "kerlox_standin.egg-info" / "SOURCES.txt"]
    for leftover in leftovers:
        leftover.parent.mkdir(parents=True)
        leftover.write_text("")
    assert workspace.run("setup").returncode == 0
    [install] = [call for call in workspace.calls() if "./standin" in call["args"]]
    assert install["standin_leftovers"] == []


@pytest.mark.parametrize("env, venv, build", [
    ({}, ".venv", "release build"),
    ({"KERLOX_VENV": "bench-env", "KERLOX_SANITIZE": "ON"}, "bench-env", "sanitizer build (ASan + UBSan)"),
])
def test_the_set_up_ends_saying_what_it_installed_where(workspace, env, venv, build):
    done = workspace.run("setup", env=env)
    assert done.returncode == 0, done.stderr
    location = workspace.path / venv
    assert done.stdout.splitlines()[-1] == (
        f"Installed the pinned tools, the stand-in framework and the native modules ({build}, with the test-only "
        f"modules) into {location}; its interpreter: {location}/bin/python")
    assert (location / "bin" / "python").exists()
