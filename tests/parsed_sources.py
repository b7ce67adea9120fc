"""The project's C and C++ files as the compiler sees them in each build configuration: each parsed with libclang and
the command the build compiles it with (a file that no build compiles, with its nearest neighbour's), and the
checks over their syntax trees run on one parse of each.

libclang is not g++: it names itself clang and an old g++, and answers the compiler's other questions its own way.
So a unit whose project files hold a conditional is also preprocessed by the build's compiler, and a line that the
compiler compiles and the parse skips is an offence of its own (`unseen`): a conditional on the compiler's name or
version, say, would hide code from every check."""
import ctypes
import os
import re
import subprocess
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path

from clang import cindex

from project_files import (BUILD_TREES, C_SOURCES, CONFIGURATIONS, HEADERS, ROOT, SOURCE_DIRS, IncompleteCheck,
                           build_commands, shown)

OWN_DIRS = (*(f"{ROOT / d}{os.sep}" for d in (*SOURCE_DIRS, "tests")), f"{BUILD_TREES}{os.sep}")
# Parsed once per build configuration (and again for flags that libclang does not take it with) into a precompiled
# prefix: these headers are most of each source's parse. The runtime's own are checked there, their declarations
# shown in every unit.
PREFIX_HEADERS = ("nanobind/nanobind.h", "structmember.h", "frameobject.h", "algorithm", "any", "array", "coroutine",
                  "functional", "memory", "optional", "string", "vector", "kerlox_rt/runtime.h")
# The skipped ranges are kept only with the detailed record.
PARSE_OPTIONS = cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD
LINE_MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"((?: [1-4])*)\n', re.MULTILINE)


@lru_cache(maxsize=None)
def compiler_headers(compiler="g++"):
    """The compiler's own headers (stddef.h, stdarg.h), which the wheel does not bring: those of the compiler that
    builds serve."""
    return subprocess.check_output([compiler, "-print-file-name=include"], text=True).strip()


def interpreter_flags():
    """What a parse of the interpreter's headers alone needs."""
    return [f"-I{sysconfig.get_paths()['include']}", "-isystem", compiler_headers()]


@lru_cache(maxsize=None)
def resolved(name):
    """A file name of the parse as an absolute path, links resolved (asked of each node: made once per name)."""
    return Path(name).resolve()


def file_of(cursor):
    """The path of the file `cursor` is written in (links resolved), or "" for none. Asked of most nodes: each file
    is named once per unit, by the unit's own handle of it."""
    unit = cursor._tu
    if not hasattr(unit, "file_names"):
        unit.file_names = {}
    found = cindex.c_object_p()
    cindex.conf.lib.clang_getInstantiationLocation(cursor.location, ctypes.byref(found), None, None, None)
    if not found:
        return ""
    key = ctypes.cast(found, ctypes.c_void_p).value
    if key not in unit.file_names:
        unit.file_names[key] = str(resolved(cindex.File(found).name))
    return unit.file_names[key]


def is_own(path):
    return str(path).startswith(OWN_DIRS)


def declarations_in(unit, folders=OWN_DIRS, seen=None):
    """The top-level declarations of `unit` written in a file under one of `folders`, each once: those in `seen`
    (a header's, met in a unit before) are skipped, and the others added to it."""
    seen = set() if seen is None else seen
    for key, child in _own_declarations(unit):
        if key[0].startswith(folders) and key not in seen:
            seen.add(key)
            yield child


def _own_declarations(unit):
    """((file, offsets), declaration) for the top-level declarations of the project's files in `unit`: found once
    for all the checks (a unit has thousands, most of them the outside headers')."""
    if not hasattr(unit, "own_declarations"):
        unit.own_declarations = []
        for child in _top_level_declarations(unit):
            where = file_of(child)
            if where.startswith(OWN_DIRS):
                # Where it begins and ends: a macro can declare and define a function at the same place.
                extent = child.extent
                unit.own_declarations.append(((where, extent.start.offset, extent.end.offset), child))
    return unit.own_declarations


def _top_level_declarations(unit):
    """The unit's top-level declarations. The preprocessor's record follows them, its macros and their uses, many
    times more: the walk stops there."""
    found = []

    def visit(child, _parent, _data):
        if child.kind.is_preprocessing():
            return 0  # break
        child._tu = unit
        found.append(child)
        return 1  # continue

    cindex.conf.lib.clang_visitChildren(unit.cursor, cindex.callbacks["cursor_visit"](visit), None)
    return found


class ParseError(Exception):
    pass


class Parser:
    """Parses files with the build's commands (`commands`: {configuration: {source: Command}}), C++ on a prefix of
    the common headers precompiled in `workdir` (a ParseError if they do not parse): one per configuration, and
    another for flags that libclang does not take it with. Files named in `unsaved` ({path: text}) are read from
    there, on disk or not."""

    def __init__(self, workdir, commands=None):
        self.workdir = Path(workdir)
        self.commands = build_commands() if commands is None else commands
        self._local = threading.local()
        self._lock = threading.Lock()
        self._locks = {configuration: threading.Lock() for configuration in self.commands}
        self._made = {}  # {configuration: {flags: the prefix precompiled with them}}, in order
        self._serving = {}  # {(configuration, flags): the prefix that libclang takes with them}
        self._refused = set()  # (configuration, flags, prefix) that libclang did not take
        self.prefixed = set()  # the files the prefixes include, which every C++ unit has
        self.prefix = self.workdir / "prefix.h"
        self.prefix.write_text("".join(f"#include <{h}>\n" for h in PREFIX_HEADERS))

    def command(self, path, configuration):
        """The command the build compiles `path` with in `configuration`; for a file that it does not compile, the
        command of the first source in the deepest folder they share."""
        commands = self.commands[configuration]
        path = resolved(path)
        if path in commands:
            return commands[path]
        return commands[max(sorted(commands), key=lambda source: _shared_depth(source, path))]

    def parse(self, path, text=None, configuration="release build", unsaved=None):
        """The unit of `path` (or of `text` under that name) in `configuration`, with `compiled`: {file: lines} of
        what the compiler compiles there; a parse with errors raises ParseError."""
        unsaved = {**(unsaved or {}), **({str(path): text} if text is not None else {})}
        command = self.command(path, configuration)
        if Path(path).suffix in C_SOURCES:  # C, with the language's standard in place of C++'s
            arguments = ["-x", "c", *(a for a in command.arguments if not a.startswith("-std="))]
            unit = self._parse(path, arguments, unsaved, command)
            prefixed = set()
        else:
            arguments = ["-x", "c++", *command.arguments]
            unit = self._parse_on_prefix(path, arguments, unsaved, command, configuration)
            prefixed = self.prefixed
        unit.read = {resolved(path), *prefixed, *(resolved(i.include.name) for i in unit.get_includes())}
        # Without a conditional in the project's files that it reads, the parse reads what the compiler compiles.
        texts = {resolved(name): text for name, text in unsaved.items()}
        if any(_has_conditional(texts[f]) if f in texts else _file_has_conditional(f)
               for f in unit.read if is_own(f)):
            unit.compiled = self._compiled_lines(path, command, arguments, unsaved)
        else:
            unit.compiled = {}
        return unit

    def parse_all(self, paths, configuration="release build", unsaved=None):
        """(path, unit or ParseError) for each file, parsed on all cores; a header only if no source includes it."""
        parse = lambda path: self._parse_or_error(path, configuration, unsaved)  # noqa: E731
        with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            sources = [p for p in paths if p.suffix not in HEADERS]
            included = set(self.prefixed)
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

    def precompile(self, configurations):
        """Make the first prefix of each configuration, all at once."""
        with ThreadPoolExecutor(len(configurations)) as pool:
            firsts = [(c, _without_defines(next(iter(self.commands[c].values())).arguments)) for c in configurations]
            list(pool.map(lambda first: self._prefix(*first), firsts))

    def _parse_on_prefix(self, path, arguments, unsaved, command, configuration):
        """The unit of `path` on a prefix that libclang takes with its flags."""
        flags = _without_defines(arguments)
        while True:
            prefix, own = self._prefix(configuration, flags)
            try:
                unit = self._parse(path, [*arguments, "-include-pch", prefix], unsaved, command)
            except cindex.TranslationUnitLoadError:
                if own:
                    raise ParseError(f"libclang does not parse it with its command: {' '.join(arguments)}")
                self._refused.add((configuration, flags, prefix))
                continue
            self._serving[configuration, flags] = prefix
            return unit

    def _prefix(self, configuration, flags):
        """(prefix, whether it was made with `flags`): the one found to serve them before, else the first made that
        libclang has not refused with them, else one made with them."""
        serving = self._serving.get((configuration, flags))
        if serving:
            return serving, False
        with self._locks[configuration]:  # while a prefix is made, those who may need it wait
            made = self._made.setdefault(configuration, {})
            if flags in made:
                return made[flags], True
            for prefix in made.values():
                if (configuration, flags, prefix) not in self._refused:
                    return prefix, False
            made[flags] = self._precompile(configuration, flags, len(made))
            return made[flags], True

    def _precompile(self, configuration, flags, number):
        # Only the defines that every source of the configuration has: a define of the prefix reaches each unit.
        commands = self.commands[configuration].values()
        defines = sorted(set.intersection(*(set(_defines(c.arguments)) for c in commands)))
        # Templates instantiated in the prefix itself: else clang trips over va_list in each source's parse.
        unit = self._parse(self.prefix, ["-x", "c++-header", *flags, *defines, "-fpch-instantiate-templates"], {},
                           next(iter(commands)))
        with self._lock:
            self.prefixed.update(resolved(i.include.name) for i in unit.get_includes())
        saved = self.workdir / f"prefix-{configuration.split()[0]}-{number}.pch"
        unit.save(str(saved))
        return str(saved)

    def _parse(self, path, arguments, unsaved, command):
        """The unit of `path`, parsed with `arguments` where `command` runs."""
        if not hasattr(self._local, "index"):  # an index serves one thread
            self._local.index = cindex.Index.create()
        # The compiler's own headers, which libclang lacks; its warnings are of no use here.
        extra = ["-working-directory", str(command.directory), "-isystem", compiler_headers(command.compiler), "-w"]
        unit = self._local.index.parse(str(path), args=[*arguments, *extra], unsaved_files=list(unsaved.items()),
                                       options=PARSE_OPTIONS)
        errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]
        if errors:
            raise ParseError("\n".join(errors))
        return unit

    def _compiled_lines(self, path, command, arguments, unsaved):
        """{project file: lines} that the build's compiler compiles in the unit of `path` (a line that makes text,
        or an #include that it follows); files in `unsaved` are written under the work folder, and read there."""
        path, mirror = resolved(path), {}
        if unsaved:
            mirror = self._mirror(unsaved)
            arguments = [*arguments, "-iquote", str(path.parent)]
        main = next((copy for copy, original in mirror.items() if original == path), path)
        ran = subprocess.run([command.compiler, *arguments, "-E", str(main)], cwd=command.directory,
                             capture_output=True, text=True)
        if ran.returncode != 0:
            raise ParseError(f"the build's compiler does not preprocess it:\n{ran.stderr[-3000:]}")
        return _lines_of_output(ran.stdout, mirror)

    def _mirror(self, unsaved):
        """{copy: original} of the `unsaved` files, written under the work folder at their paths from the root."""
        mirror = {}
        for name, text in unsaved.items():
            original = resolved(name)
            copy = self.workdir / "unsaved" / f"{threading.get_ident()}" / original.relative_to(ROOT)
            copy.parent.mkdir(parents=True, exist_ok=True)
            copy.write_text(text)
            mirror[copy] = original
        return mirror


# A directive that compiles code or not: after the lines are joined, at the start of a line but for comments.
COMMENTS = r"[ \t]*(?:/\*.*?\*/[ \t]*)*"
CONDITIONAL = re.compile(rf"^{COMMENTS}(?:#|%:){COMMENTS}(?:if|ifdef|ifndef|elif|elifdef|elifndef)\b",
                         re.MULTILINE | re.DOTALL)


def _has_conditional(text):
    return CONDITIONAL.search(text.replace("\\\n", "")) is not None


@lru_cache(maxsize=None)
def _file_has_conditional(path):
    return _has_conditional(path.read_text(errors="replace"))


def _lines_of_output(output, mirror):
    compiled = {}
    markers = list(LINE_MARKER.finditer(output))
    file, line = None, 0
    for marker, following in zip(markers, [*markers[1:], None]):
        if "1" in marker[3].split() and file is not None and is_own(file):
            compiled.setdefault(file, set()).add(line)  # the #include that enters the file named
        file = resolved(marker[2])
        file = mirror.get(file, file)
        line = int(marker[1])
        end = following.start() if following else len(output)
        text = output[marker.end():end]
        if is_own(file):
            lines = compiled.setdefault(file, set())
            lines.update(line + i for i, written in enumerate(text.split("\n")) if written.strip())
        line += text.count("\n")
    return compiled


def _shared_depth(a, b):
    return next((i for i, (x, y) in enumerate(zip(a.parts, b.parts)) if x != y), min(len(a.parts), len(b.parts)))


def _defines(arguments):
    """The macro options among `arguments` (-DX, -UX, and their two-word spellings), each as one word."""
    words = iter(arguments)
    return [word + (next(words) if word in ("-D", "-U") else "") for word in words if word.startswith(("-D", "-U"))]


def _without_defines(arguments):
    words, kept = iter(arguments), []
    for word in words:
        if word in ("-D", "-U"):
            next(words)
        elif not word.startswith(("-D", "-U")):
            kept.append(word)
    return tuple(kept)


class _Ranges(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint), ("ranges", ctypes.POINTER(cindex.SourceRange))]


def skipped_lines(unit, path):
    """[(first, last)]: the stretches of lines of the file `path` that the parse's preprocessor skipped."""
    lib = cindex.conf.lib
    if not hasattr(_Ranges, "declared"):
        lib.clang_getSkippedRanges.restype = ctypes.POINTER(_Ranges)
        lib.clang_getSkippedRanges.argtypes = [cindex.TranslationUnit, ctypes.c_void_p]
        lib.clang_disposeSourceRangeList.argtypes = [ctypes.POINTER(_Ranges)]
        _Ranges.declared = True
    found = lib.clang_getSkippedRanges(unit, lib.clang_getFile(unit, os.fsencode(path)))
    try:
        return [(found.contents.ranges[i].start.line, found.contents.ranges[i].end.line)
                for i in range(found.contents.count)]
    finally:
        lib.clang_disposeSourceRangeList(found)


@dataclass(frozen=True)
class Offence:
    path: Path
    line: int
    body: str  # the function it is in, if any
    what: str

    def __str__(self):
        return f"{shown(self.path)}:{self.line}: {self.body + ': ' if self.body else ''}{self.what}"


UNSEEN = ("the build's compiler compiles {lines}, which the parse skips: a conditional that libclang does not answer "
          "as the compiler does (on the compiler's name or version, say) hides them from every check")


def unseen(unit, seen=None):
    """The lines of the project's files that the compiler compiles in `unit` and the parse skips (or a file the parse
    does not read), one offence for each stretch the parse skips; those in `seen` are not said again."""
    seen = set() if seen is None else seen
    for file, lines in sorted(unit.compiled.items()):
        if file not in unit.read:
            stretches = [lines]
        else:
            stretches = [[n for n in lines if a <= n <= b] for a, b in skipped_lines(unit, file)]
        for stretch in filter(None, stretches):
            first, last = min(stretch), max(stretch)
            if (file, first) not in seen:
                seen.add((file, first))
                yield Offence(file, first, "", UNSEEN.format(lines=f"lines {first}-{last}" if last > first else
                                                                   f"line {first}"))


def check(parser, paths, finders, unsaved=None):
    """{finder's name: {path: problems}} for `finders` ({name: find(unit, seen)}, which yields the offences written
    in the project's files of a unit, skipping the top-level declarations in `seen`) and for "unseen", over every file
    of `paths` in every build configuration, each file parsed once per configuration for all finders. A file's
    problems are its parse's errors and its offences, each said once (with the configuration that alone has it).
    Raises IncompleteCheck for no file, and for an offence in a file that `paths` lacks: nothing would assert on
    it."""
    if not paths:
        raise IncompleteCheck("no file to check: the checks would pass without checking")
    finders = {**finders, "unseen": unseen}
    problems = {name: {path: [] for path in paths} for name in finders}
    parser.precompile(list(CONFIGURATIONS))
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
