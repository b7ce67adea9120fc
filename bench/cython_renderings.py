"""bench/cython_renderings.py: every rendering in bench/python compiled by Cython, for bench/run --cython.

Cython lives in an environment of its own (.venv-bench, made from the interpreter of .venv, the version that
bench/requirements-cython.txt pins): nothing but this benchmark needs it. Each rendering is compiled as it
is, with Cython's default directives, then by the C compiler with the flags this interpreter builds extension
modules with and -O2, into the folder given; the modules keep the renderings' names.
"""
import shlex
import subprocess
import sys
import sysconfig
import venv
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ENVIRONMENT = BENCH.parent / ".venv-bench"


def cython():
    """The cython command of the bench-only environment, made or brought to the pinned version."""
    if not (ENVIRONMENT / "bin" / "python").exists():
        # From the interpreter itself, not from .venv: a venv of a venv is tied to the first one.
        base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
        subprocess.run([str(base), "-m", "venv", str(ENVIRONMENT)], check=True)
    installed = subprocess.run([str(ENVIRONMENT / "bin" / "python"), "-m", "pip", "install",
                                "--disable-pip-version-check", "-q", "-r", str(BENCH / "requirements-cython.txt")],
                               capture_output=True, text=True)
    if installed.returncode:
        raise SystemExit(f"installing Cython into {ENVIRONMENT} failed:\n{installed.stdout}{installed.stderr}")
    return str(ENVIRONMENT / "bin" / "cython")


def compile_rendering(command, rendering, build):
    source = build / (rendering.stem + ".c")
    subprocess.run([command, str(rendering), "-o", str(source)], check=True)
    config = sysconfig.get_config_var
    compiler = [*shlex.split(config("CC")), *shlex.split(config("CFLAGS")), *shlex.split(config("CCSHARED"))]
    target = build / (rendering.stem + config("EXT_SUFFIX"))
    subprocess.run([*compiler, "-O2", "-shared", "-I" + sysconfig.get_paths()["include"], str(source),
                    "-o", str(target)], check=True)


def main(build):
    build = Path(build)
    build.mkdir(parents=True, exist_ok=True)
    command = cython()
    # Read once before the threads: the first read fills the interpreter's table of them, which threads would race
    # on (a compiler of None, now and then).
    sysconfig.get_config_vars()
    renderings = sorted((BENCH / "python").glob("*.py"))
    with ThreadPoolExecutor() as pool:
        for done in [pool.submit(compile_rendering, command, rendering, build) for rendering in renderings]:
            done.result()
    print(f"{subprocess.run([command, '--version'], check=True, capture_output=True, text=True).stdout.strip()}: "
          f"{', '.join(rendering.stem for rendering in renderings)} compiled into {build}")


if __name__ == "__main__":
    main(sys.argv[1])
