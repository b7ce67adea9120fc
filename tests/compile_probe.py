"""Compiling a snippet against the runtime's headers, as a module's source is compiled (its types hidden, as
nanobind builds modules), to see it refused."""
import subprocess
import sysconfig

import nanobind

from parsed_sources import ROOT

FLAGS = ["-std=c++20", "-fsyntax-only", "-fvisibility=hidden", f"-I{ROOT / 'runtime/include'}",
         f"-I{nanobind.include_dir()}", f"-I{sysconfig.get_paths()['include']}"]


def diagnostics(source):
    """What the compiler says of the translation unit `source`: empty when it compiles cleanly."""
    return subprocess.run(["g++", *FLAGS, "-x", "c++", "-"], input=source, capture_output=True, text=True).stderr
