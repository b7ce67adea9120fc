"""Fresh interpreters for what may crash, deadlock or abort: a fault there fails the test that ran it, not the
suite."""
import os
import subprocess
import sys
import textwrap


def child(script, *arguments, timeout=60, cwd=None, **environment):
    """Run `script` in a fresh interpreter with this one's environment (the sanitizer build's preloaded runtime
    included) and `environment` added, in `cwd` (default: this one's), and return how it ended."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *arguments], capture_output=True,
                          text=True, timeout=timeout, cwd=cwd, env={**os.environ, **environment})


def run_child(script, *arguments, **environment):
    """Run `script` in a fresh interpreter and return what it printed; it must end well."""
    done = child(script, *arguments, **environment)
    assert done.returncode == 0, f"status {done.returncode}, printed {done.stdout[-1000:]!r}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()
