"""However a command is started (through a link, from another directory, by sh), it does its work or stops
with a status and a line saying why."""
import pytest

# What each command needs to do its work in the workspace.
COMMANDS = {"main": {}, "setup": {}, "test": {"pytest": {".venv": 0}, "env": {"KERLOX_SKIP_SANITIZE": "1"}}}


def built(workspace):
    return [line for line in workspace.pip_calls() if "-Cbuild-dir" in line]


@pytest.mark.parametrize("command", COMMANDS)
def test_a_command_started_through_a_link_from_another_directory_does_its_work(workspace, tmp_path_factory,
                                                                                command):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    link = elsewhere / f"kerlox-{command}"
    link.symlink_to(workspace.path / "scripts" / command)
    done = workspace.run(link, cwd=elsewhere, **COMMANDS[command])
    assert done.returncode == 0, done.stderr
    assert built(workspace)


@pytest.mark.parametrize("command", COMMANDS)
def test_a_command_started_by_sh_stops_at_once_saying_to_use_bash(workspace, command):
    done = workspace.run(command, launcher=("sh",), **COMMANDS[command])
    script = workspace.path / "scripts" / command
    said = f"scripts/{command}: run it with bash: bash {script}\n"
    assert (done.returncode, done.stdout, done.stderr) == (2, "", said)
    assert workspace.calls() == []


@pytest.mark.parametrize("command", COMMANDS)
def test_a_command_whose_stages_cannot_be_loaded_fails(workspace, command):
    (workspace.path / "scripts" / "stages.sh").unlink()
    done = workspace.run(command, **COMMANDS[command])
    assert done.returncode != 0
    assert "stages.sh: No such file or directory" in done.stderr
    assert workspace.calls() == []
