"""The project's C and C++ files as the compiler sees them in each build configuration, parsed with libclang and
the build's flags, and the checks over their syntax trees run on one parse of each."""
import os
import subprocess
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache
from pathlib import Path

import nanobind
from clang import cindex

from project_files import C_SOURCES, HEADERS, ROOT, SOURCE_DIRS, IncompleteCheck

# What both builds define; the sanitizer build's own code is under its define.
DEFINES = ["-DNDEBUG", "-DNB_SHARED"]
CONFIGURATIONS = {"release build": [], "sanitizer build": ["-DKERLOX_SANITIZE_BUILD"]}
OWN_DIRS = tuple(f"{ROOT / d}{os.sep}" for d in (*SOURCE_DIRS, "tests"))
# Parsed once per configuration into a precompiled prefix: these headers are most of each source's parse. The
# runtime's own are checked there, their declarations shown in every unit.
PREFIX_HEADERS = ("nanobind/nanobind.h", "structmember.h", "frameobject.h", "algorithm", "any", "array", "coroutine",
                  "functional", "memory", "optional", "string", "vector", "kerlox_rt/runtime.h")


@lru_cache(maxsize=None)
def compiler_headers():
    """The compiler's own headers (stddef.h, stdarg.h), which the wheel does not bring: those of the compiler that
    builds serve."""
    return subprocess.check_output(["g++", "-print-file-name=include"], text=True).strip()


def interpreter_flags():
    """What a parse of the interpreter's headers alone needs."""
    return [f"-I{sysconfig.get_paths()['include']}", "-isystem", compiler_headers()]


@lru_cache(maxsize=None)
def resolved(name):
    """A file name of the parse as an absolute path, links resolved (asked of each node: made once per name)."""
    return Path(name).resolve()


def declarations_in(unit, folders=OWN_DIRS, seen=None):
    """The top-level declarations of `unit` written in a file under one of `folders`, each once: those in `seen`
    (a header's, met in a unit before) are skipped, and the others added to it."""
    seen = set() if seen is None else seen
    for key, child in _own_declarations(unit):
        if key[0].startswith(folders) and key not in seen:
            seen.add(key)
            yield child


def _own_declarations(unit):
    """((file, offset), declaration) for the top-level declarations of the project's files in `unit`: found once
    for all the checks (a unit has thousands, most of them the outside headers')."""
    if not hasattr(unit, "own_declarations"):
        unit.own_declarations = []
        for child in unit.cursor.get_children():
            where = child.location.file
            if where is not None and where.name.startswith(OWN_DIRS):
                unit.own_declarations.append(((where.name, child.location.offset), child))
    return unit.own_declarations


class ParseError(Exception):
    pass


class Parser:
    """Parses files with the build's flags, C++ on a prefix of the common headers made once per configuration in
    `workdir` (a ParseError if they do not parse). Files named in `unsaved` ({path: text}) are read from there, on
    disk or not."""

    def __init__(self, workdir):
        self.flags = [*DEFINES, f"-I{ROOT / 'runtime/include'}", f"-I{nanobind.include_dir()}",
                      *interpreter_flags()]
        self._local = threading.local()
        prefix = Path(workdir) / "prefix.h"
        prefix.write_text("".join(f"#include <{h}>\n" for h in PREFIX_HEADERS))
        self.prefixed = set()  # the files the prefix includes, which every unit has
        with ThreadPoolExecutor(len(CONFIGURATIONS)) as pool:
            self.pch = dict(zip(CONFIGURATIONS, pool.map(lambda c: self._precompile(prefix, c), CONFIGURATIONS)))

    def _precompile(self, prefix, configuration):
        # Templates instantiated in the prefix itself: else clang trips over va_list in each source's parse.
        unit = self._parse(prefix, ["-x", "c++-header", "-std=c++20", "-fpch-instantiate-templates",
                                    *CONFIGURATIONS[configuration]], {})
        self.prefixed.update(resolved(i.include.name) for i in unit.get_includes())
        saved = str(prefix.with_name(f"{configuration.split()[0]}.pch"))
        unit.save(saved)
        return saved

    def parse(self, path, text=None, configuration="release build", unsaved=None):
        """The unit of `path` (or of `text` under that name) in `configuration`; a parse with errors raises
        ParseError."""
        unsaved = {**(unsaved or {}), **({str(path): text} if text is not None else {})}
        if Path(path).suffix in C_SOURCES:
            language = ["-x", "c", "-std=c17"]
        else:
            language = ["-x", "c++", "-std=c++20", "-include-pch", self.pch[configuration]]
        return self._parse(path, language + CONFIGURATIONS[configuration], unsaved)

    def parse_all(self, paths, configuration="release build", unsaved=None):
        """(path, unit or ParseError) for each file, parsed on all cores; a header only if no source includes it."""
        included = set(self.prefixed)
        parse = lambda path: self._parse_or_error(path, configuration, unsaved)  # noqa: E731
        with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            sources = [p for p in paths if p.suffix not in HEADERS]
            for path, unit in zip(sources, pool.map(parse, sources)):
                if not isinstance(unit, ParseError):
                    included.update(resolved(i.include.name) for i in unit.get_includes())
                yield path, unit
            headers = [p for p in paths if p.suffix in HEADERS and p not in included]
            yield from zip(headers, pool.map(parse, headers))

    def _parse_or_error(self, path, configuration, unsaved):
        try:
            return self.parse(path, configuration=configuration, unsaved=unsaved)
        except ParseError as error:
            return error

    def _parse(self, path, extra, unsaved):
        if not hasattr(self._local, "index"):  # an index serves one thread
            self._local.index = cindex.Index.create()
        unit = self._local.index.parse(str(path), args=extra + self.flags, unsaved_files=list(unsaved.items()))
        errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]
        if errors:
            raise ParseError("\n".join(errors))
        return unit


def check(parser, paths, finders, unsaved=None):
    """{finder's name: {path: problems}} for `finders` ({name: find(unit, seen)}, which yields the offences written
    in the project's files of a unit, skipping the top-level declarations in `seen`), over every file of `paths`
    in every build configuration, each file parsed once per configuration for all finders. A file's problems are
    its parse's errors and its offences, each said once (with the configuration that alone has it). Raises
    IncompleteCheck for no file, and for an offence in a file that `paths` lacks: nothing would assert on it."""
    if not paths:
        raise IncompleteCheck("no file to check: the checks would pass without checking")
    problems = {name: {path: [] for path in paths} for name in finders}
    for configuration in CONFIGURATIONS:
        noted = f" ({configuration} only)" if configuration != next(iter(CONFIGURATIONS)) else ""
        seen = {name: set() for name in finders}
        for path, unit in parser.parse_all(paths, configuration, unsaved):
            if isinstance(unit, ParseError):
                for found in problems.values():
                    _note(found[path], f"{configuration}: {unit}")
                continue
            for name, find in finders.items():
                for offence in find(unit, seen[name]):
                    if offence.path not in problems[name]:
                        raise IncompleteCheck(f"{offence}: a file outside the checked list ({', '.join(SOURCE_DIRS)},"
                                             " by suffix): add its suffix to tests/project_files.py")
                    _note(problems[name][offence.path], str(offence), noted)
    return problems


def _note(problems, problem, noted=""):
    """Add `problem` once: said in an earlier configuration, it is not said again."""
    if problem not in problems and problem + noted not in problems:
        problems.append(problem + noted)
