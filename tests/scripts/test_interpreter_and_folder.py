"""Before anything is installed, the commands check the interpreter they are given and that they can write
where they work: another interpreter, or a folder they cannot write to, stops them at once, saying what was
found and what to do. An environment made by another interpreter is made again."""
import subprocess

import pytest

STOPPED = "scripts/{command}: stopped with exit status 1 while making the environment {venv}"
OTHER = "CPython 3.11.7"


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh clone", "environment made"])
@pytest.mark.parametrize("named, versions, said", [
    ("{base}", {"python": OTHER}, "KERLOX_PYTHON names {base}, which is CPython 3.11.7; CPython 3.10 is needed: "
     "point KERLOX_PYTHON at a 3.10 interpreter (pyenv install 3.10.13 makes one), or leave it unset"),
    ("{base}", {"python": "PyPy 3.10.14"}, "KERLOX_PYTHON names {base}, which is PyPy 3.10.14; CPython 3.10 is "
     "needed: point KERLOX_PYTHON at a 3.10 interpreter (pyenv install 3.10.13 makes one), or leave it unset"),
    ("{path}/nowhere/python", {}, "KERLOX_PYTHON names {path}/nowhere/python, which is no executable file; point "
     "it at a CPython 3.10 interpreter, or leave it unset"),
])
def test_another_interpreter_named_stops_the_command_before_anything_is_installed(workspace, fresh, named, versions,
                                                                                 said):
    if fresh:
        subprocess.run(["rm", "-rf", workspace.path / ".venv"], check=True)
    places = {"base": workspace.base_python, "path": workspace.path}
    done = workspace.run("main", versions=versions, env={"KERLOX_PYTHON": named.format(**places)})
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [STOPPED.format(command="main", venv=".venv"),
                                             "scripts/main: " + said.format(**places)]
    assert not workspace.pip_calls() and not [call for call in workspace.calls() if "venv" in call["args"]]
    assert (workspace.path / ".venv").exists() != fresh


def test_an_environment_made_by_another_interpreter_is_made_again(workspace):
    done = workspace.run("main", versions={".venv": OTHER})
    assert done.returncode == 0, done.stderr
    assert "scripts/main: .venv was made by CPython 3.11.7, not CPython 3.10; making it again" in done.stderr
    [made] = [call["args"] for call in workspace.calls() if "venv" in call["args"]]
    assert "--clear" in made
    assert done.stdout.splitlines()[-2] == "the job ran"


@pytest.mark.parametrize("command, read_only, env, said", [
    ("main", ".", {}, "the project's folder {workspace} cannot be written to (Read-only file system), and the "
     "commands build there: clone the project into a folder you can write to, and run the command from there"),
    ("setup", "envs", {"KERLOX_VENV": "{workspace}/envs/bench"}, "{workspace}/envs/bench cannot be made there "
     "(Read-only file system): point KERLOX_VENV at a folder you can write to"),
])
def test_a_folder_the_command_cannot_write_to_is_named_with_what_to_do(workspace, command, read_only, env, said):
    folder = workspace.path / read_only
    folder.mkdir(exist_ok=True)
    env = {name: value.format(workspace=workspace.path) for name, value in env.items()}
    # The folder mounted read-only, in a namespace of the command's own.
    mounted = ("unshare", "-rm", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec bash "$@"', str(folder))
    if subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
        pytest.skip("needs unshare and mount to make a read-only folder")
    done = workspace.run(command, launcher=mounted, env=env)
    assert done.returncode == 1, done.stderr
    venv = env.get("KERLOX_VENV", ".venv")
    assert done.stderr.splitlines()[-2:] == [STOPPED.format(command=command, venv=venv),
                                             f"scripts/{command}: " + said.format(workspace=workspace.path)]
    assert not workspace.pip_calls()
