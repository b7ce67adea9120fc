"""The interpreter's internals are read in one place: runtime/include/kerlox_rt/interpreter.h, which says for which
interpreter it holds. Checked over the compiler's syntax tree: anywhere else in the project's sources, a use of
a private function of the interpreter (`_Py...`) or of a member of its structs that is no stable interface
(version tags, the recursion count, frame members) is refused."""
import os
import sysconfig
from pathlib import Path

import body_rule
import pytest
from clang.cindex import CursorKind as K
from parsed_sources import ROOT, declarations_in, project_sources

ALLOWED = ROOT / "runtime" / "include" / "kerlox_rt" / "interpreter.h"
INTERPRETER_HEADERS = f"{Path(sysconfig.get_paths()['include']).resolve()}{os.sep}"
OWN = tuple(f"{ROOT / d}{os.sep}" for d in ("src", "runtime", "tests"))
INTERNAL_MEMBERS = {"ma_version_tag", "tp_version_tag", "recursion_depth", "coroutine_origin_tracking_depth",
                    "f_back", "f_code", "f_lasti", "f_lineno", "f_trace", "f_state"}
REFERENCES = (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.CALL_EXPR)


def internal(declaration):
    """What `declaration` is, when it is the interpreter's own and no stable interface."""
    location = declaration.location.file
    if location is None or not str(Path(location.name).resolve()).startswith(INTERPRETER_HEADERS):
        return None
    if declaration.spelling.startswith("_Py"):
        return f"the interpreter's private {declaration.spelling}"
    if declaration.kind == K.FIELD_DECL and declaration.spelling in INTERNAL_MEMBERS:
        return f"the interpreter's member {declaration.spelling}"
    return None


def uses(unit, seen=None):
    """The uses of the interpreter's internals in the project's files of `unit`, but interpreter.h."""
    for child in declarations_in(unit, OWN, seen):
        if Path(child.location.file.name).resolve() != ALLOWED:
            yield from sorted(set(_walk(child)), key=lambda offence: (offence.line, offence.what))


def _walk(cursor):
    for node in cursor.get_children():
        if node.kind in REFERENCES and node.referenced is not None and (what := internal(node.referenced)):
            # Written in the source, not brought by one of the interpreter's own macros (Py_TYPE, Py_None...).
            if any(token.spelling == node.referenced.spelling and token.location.file.name == node.location.file.name
                   for token in node.get_tokens()):
                yield body_rule.Offence(Path(node.location.file.name).resolve(), node.location.line, "", what)
        yield from _walk(node)


CASES = {
    "a version tag": ("uint64_t tag(PyObject *d) { return ((PyDictObject *) d)->ma_version_tag; }", 1),
    "a private function": ("PyObject *find(PyTypeObject *t, PyObject *n) { return _PyType_Lookup(t, n); }", 1),
    "the recursion count": ("int depth(PyThreadState *t) { return t->recursion_depth; }", 1),
    "through the header": ("uint64_t tag(PyObject *d) { return interpreter::dict_version(d); }", 0),
}


def test_the_check_refuses_each_internal(parser):
    offences = {}
    for name, (source, _) in CASES.items():
        text = "#include <kerlox_rt/runtime.h>\nusing namespace kx;\n" + source + "\n"
        offences[name] = list(uses(parser.parse(ROOT / "runtime" / "src" / "internals_case.cpp", text)))
    assert {name: len(found) for name, found in offences.items()} == {name: n for name, (_, n) in CASES.items()}


SOURCES = [p for p in project_sources() if p != ALLOWED]


@pytest.fixture(scope="module")
def source_problems(parser):
    return body_rule.check(parser, SOURCES, uses)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_only_the_one_header_reads_the_interpreters_internals(path, source_problems):
    assert source_problems[path] == []
