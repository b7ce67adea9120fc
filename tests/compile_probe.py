"""Compiling snippets against the runtime's headers, as a module's source is compiled (its types hidden, as
nanobind builds modules), to see them refused."""
import subprocess
import sysconfig

import nanobind

from project_files import ROOT

INCLUDES = [ROOT / "runtime/include", ROOT / "src/kerlox/cloud/services/actions", nanobind.include_dir(),
            sysconfig.get_paths()["include"]]
FLAGS = ["-std=c++20", "-fsyntax-only", "-fvisibility=hidden", "-DNB_SHARED", *(f"-I{path}" for path in INCLUDES)]


def compiler(source):
    """The compiler, started on the translation unit `source`."""
    running = subprocess.Popen(["g++", *FLAGS, "-x", "c++", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    running.stdin.write(source)
    running.stdin.close()
    return running


def compile_each(sources):
    """{name: (exit status, what the compiler said)} for {name: source}, each compiled by its own compiler, all at
    once."""
    running = {name: compiler(source) for name, source in sources.items()}
    return {name: (process.wait(), process.stdout.read()) for name, process in running.items()}

