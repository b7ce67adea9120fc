"""The set-up, main and test commands, run on a copy of scripts/ whose environments hold a stand-in python.

The stand-in python makes environments, fakes pip (which an environment holds or lacks) and, when asked,
pytest: they do what the test says and log every call. The package index pip reads from is a directory.
Nothing is built or fetched.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

FAKE_PYTHON = f"""#!{sys.executable}
import glob, json, os, shutil, signal, sys, time

args = sys.argv[1:]
script = json.loads(os.environ["KERLOX_FAKE"])
home = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
venv = os.path.basename(home)
pip_module = os.path.join(home, "lib", "pip")
leftovers = glob.glob("standin/build") + glob.glob("standin/src/*.egg-info")
with open(script["log"], "a") as log:
    log.write(json.dumps({{"venv": venv, "args": args, "standin_leftovers": leftovers}}) + "\\n")


def hang(last_words, status):
    \"\"\"Work until Ctrl-C, then say so and stop.\"\"\"
    try:
        open(script["log"] + ".hanging", "w").close()
        time.sleep(60)
    except KeyboardInterrupt:
        print(last_words, file=sys.stderr)
        sys.exit(status)


if args[:1] == ["-c"] and "python_version()" in args[1] and venv in script["versions"]:
    print(script["versions"][venv])  # as another interpreter says what it is
    sys.exit(0)
if args[:2] == ["-m", "venv"]:
    # The interpreter first, then pip, as ensurepip installs it.
    target = args[-1]
    if "--clear" in args:
        shutil.rmtree(target, ignore_errors=True)
    os.makedirs(os.path.join(target, "bin"), exist_ok=True)
    open(os.path.join(target, "pyvenv.cfg"), "w").close()
    shutil.copy(sys.argv[0], os.path.join(target, "bin", "python"))
    if script["venv"] == "hang":
        hang("KeyboardInterrupt", 1)
    if script["venv"] == "ignores":  # goes on through Ctrl-C, and finishes
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        open(script["log"] + ".hanging", "w").close()
        time.sleep(1)
    os.makedirs(os.path.join(target, "lib", "pip"))
    sys.exit(0)
if args[:2] == ["-m", "pip"] and not os.path.isdir(pip_module):
    print(f"{{sys.argv[0]}}: No module named pip", file=sys.stderr)
    sys.exit(1)
if args[:2] == ["-m", "pytest"] and venv in script["pytest"]:
    if script["pytest"][venv] == "hang":
        hang("!!!!!!!!!!!!!!!!!!!! KeyboardInterrupt !!!!!!!!!!!!!!!!!!!!", 2)
    sys.exit(script["pytest"][venv])
if args[:2] == ["-m", "pip"] and args[2] not in ("config", "--version"):
    print("WARNING: Location '/nowhere' is ignored: it is neither a file nor a directory.", file=sys.stderr)
    command = " ".join(args)
    if script["loses_pip"] and script["loses_pip"] in command:  # as an upgrade of pip, half done
        shutil.rmtree(pip_module)
    for part, outcome in script["pip"].items():
        if part in command and outcome == "hang":
            hang("ERROR: Operation cancelled by user", 1)
        if part in command and outcome == "sigint":  # ended by Ctrl-C's signal, which the command never got
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        if part in command:
            print(f"ERROR: {{part}} went wrong", file=sys.stderr)
            sys.exit(outcome)
    sys.exit(0)
if args[:2] == ["-m", "pip"]:
    sys.exit(0)
os.execv(sys.executable, [sys.executable, *args])
"""


class Workspace:
    """A copy of the commands with both environments made; `run` starts one of them."""

    def __init__(self, path):
        self.path = path
        shutil.copytree(ROOT / "scripts", path / "scripts")
        shutil.copy(ROOT / "requirements-dev.txt", path)
        (path / "standin" / "src").mkdir(parents=True)
        (path / "example").mkdir()
        (path / "example" / "main.py").write_text("print('the job ran')\n")
        # The interpreter that environments are made from.
        self.base_python = path / "python" / "bin" / "python3.10"
        self.write_executable(self.base_python, FAKE_PYTHON)
        # No sanitizer runtime is preloaded into the stand-in.
        self.write_executable(path / "fake-bin" / "g++", "#!/bin/sh\n")
        (path / "index").mkdir()
        self.log_path = path / "calls.log"
        for venv in (".venv", ".venv-sanitize"):
            subprocess.run([self.base_python, "-m", "venv", path / venv], env=self.environment(), check=True)
        self.log_path.unlink()

    @staticmethod
    def write_executable(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)

    def environment(self, pip=None, pytest=None, venv=None, loses_pip=None, versions=None, env=None):
        """What the commands run in: `pip` maps a part of a pip command line to the status it exits with (or
        "hang", or "sigint" for a pip that the signal of Ctrl-C ends alone), `pytest` an environment's name to
        the status of its suite (or "hang"; else pytest really runs), `venv` is "hang" for an environment whose
        making hangs before pip is in (or "ignores" for one whose making goes on through Ctrl-C and finishes),
        `loses_pip` a part of the pip command line that removes pip from the environment before it goes on, and
        `versions` maps an environment's name ("python" for the interpreter environments are made from) to what
        its interpreter says it is, in place of CPython 3.10. In `env`, None removes a variable."""
        fake = {"log": str(self.log_path), "pip": pip or {}, "pytest": pytest or {}, "venv": venv,
                "loses_pip": loses_pip, "versions": versions or {}}
        environment = {"PATH": f"{self.path / 'fake-bin'}{os.pathsep}{os.environ['PATH']}",
                       "HOME": str(self.path), "PIP_INDEX_URL": (self.path / "index").as_uri(),
                       "KERLOX_PYTHON": str(self.base_python), "KERLOX_FAKE": json.dumps(fake), **(env or {})}
        return {name: value for name, value in environment.items() if value is not None}

    def start(self, command, *args, cwd=None, launcher=(), **environment):
        """Start scripts/<command> (or the program at a path), through a launcher such as sh if given, in its
        own session, as from a terminal."""
        program = command if isinstance(command, Path) else self.path / "scripts" / command
        return subprocess.Popen([*launcher, str(program), *args], cwd=cwd or self.path,
                                env=self.environment(**environment), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def run(self, command, *args, **options):
        return self.finish(self.start(command, *args, **options))

    def start_hanging(self, command, **options):
        """Start the command and return it once it hangs (or has ended)."""
        process = self.start(command, **options)
        hanging = Path(f"{self.log_path}.hanging")
        deadline = time.monotonic() + 30
        while not hanging.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        hanging.unlink(missing_ok=True)
        return process

    def interrupt(self, command, **options):
        """Start the command, press Ctrl-C once it hangs, and return what it did."""
        process = self.start_hanging(command, **options)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        return self.finish(process)

    @staticmethod
    def finish(process):
        try:
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def calls(self, **match):
        """The logged calls of the stand-in python whose fields hold the given values."""
        if not self.log_path.exists():
            return []
        logged = [json.loads(line) for line in self.log_path.read_text().splitlines()]
        return [call for call in logged if all(call[key] == value for key, value in match.items())]

    def pip_calls(self, venv=".venv"):
        return [" ".join(call["args"][2:]) for call in self.calls(venv=venv) if call["args"][:2] == ["-m", "pip"]]


@pytest.fixture
def workspace(tmp_path):
    return Workspace(tmp_path)
