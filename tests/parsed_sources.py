"""The project's C++ sources as the compiler sees them, parsed with libclang and the build's include paths."""
import os
import subprocess
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import nanobind
from clang import cindex

ROOT = Path(__file__).resolve().parents[1]
SOURCE_DIRS = ("src", "runtime", "tests/native")
# Parsed once into a precompiled prefix: these outside headers are most of each source's parse.
OUTSIDE_HEADERS = ("nanobind/nanobind.h", "structmember.h", "algorithm", "array", "coroutine", "functional",
                   "memory", "optional", "string", "vector")


def declarations_in(unit, folders, seen=None):
    """The top-level declarations of `unit` written in a file under one of `folders`, each once: those in `seen`
    (a header's, met in a unit before) are skipped, and the others added to it."""
    seen = set() if seen is None else seen
    for child in unit.cursor.get_children():
        where = child.location.file
        if where is None or not where.name.startswith(folders):
            continue
        key = (where.name, child.location.offset)
        if key not in seen:
            seen.add(key)
            yield child


def project_sources():
    return sorted(p for d in SOURCE_DIRS for p in (ROOT / d).rglob("*") if p.suffix in (".cpp", ".h"))


class ParseError(Exception):
    pass


class Parser:
    """Parses sources with the build's flags, on a prefix of the outside headers made once in `workdir`."""

    def __init__(self, workdir):
        # The wheel brings no compiler headers (stddef.h, stdarg.h): those of the compiler that builds serve.
        own_headers = subprocess.check_output(["g++", "-print-file-name=include"], text=True).strip()
        self.flags = ["-std=c++20", f"-I{ROOT / 'runtime/include'}", f"-I{nanobind.include_dir()}",
                      f"-I{sysconfig.get_paths()['include']}", "-isystem", own_headers]
        self._local = threading.local()
        prefix = Path(workdir) / "outside.h"
        prefix.write_text("".join(f"#include <{h}>\n" for h in OUTSIDE_HEADERS))
        # Templates instantiated in the prefix itself: else clang trips over va_list in each source's parse.
        unit = self._parse(prefix, ["-x", "c++-header", "-fpch-instantiate-templates"], None)
        self.pch = str(prefix.with_suffix(".pch"))
        unit.save(self.pch)

    def parse(self, path, text=None):
        """The unit of `path` (or of `text` under that name); a parse with errors raises ParseError."""
        return self._parse(path, ["-x", "c++", "-include-pch", self.pch], text)

    def parse_all(self, paths):
        """(path, unit or ParseError) for each source, parsed on all cores; a header only if no source
        includes it."""
        included = set()
        with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            sources = [p for p in paths if p.suffix != ".h"]
            for path, unit in zip(sources, pool.map(self._parse_or_error, sources)):
                if not isinstance(unit, ParseError):
                    included.update(Path(i.include.name).resolve() for i in unit.get_includes())
                yield path, unit
            headers = [p for p in paths if p.suffix == ".h" and p not in included]
            yield from zip(headers, pool.map(self._parse_or_error, headers))

    def _parse_or_error(self, path):
        try:
            return self.parse(path)
        except ParseError as error:
            return error

    def _parse(self, path, extra, text):
        if not hasattr(self._local, "index"):  # an index serves one thread
            self._local.index = cindex.Index.create()
        unsaved = [(str(path), text)] if text is not None else None
        unit = self._local.index.parse(str(path), args=extra + self.flags, unsaved_files=unsaved)
        errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]
        if errors:
            raise ParseError("\n".join(errors))
        return unit
