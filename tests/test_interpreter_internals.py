"""The interpreter's internals are read in one place, runtime/include/kerlox_rt/interpreter.h
(tests/interpreter_internals.py): each case below is parsed with the runtime's headers as if written in the
runtime; the project's own files, but that header, must all pass."""
import pytest
from project_files import ROOT, per_file, problems_of, shown

ALLOWED = ROOT / "runtime" / "include" / "kerlox_rt" / "interpreter.h"

# Each case: what it is refused for, as the offences begin, in order.
CASES = {
    "a version tag": ("uint64_t tag(PyObject *d) { return ((PyDictObject *) d)->ma_version_tag; }",
                      ["the interpreter's member PyDictObject.ma_version_tag"]),
    "a type's version tag": ("unsigned tag(PyTypeObject *t) { return t->tp_version_tag; }",
                             ["the interpreter's member _typeobject.tp_version_tag"]),
    "a private function": ("PyObject *find(PyTypeObject *t, PyObject *n) { return _PyType_Lookup(t, n); }",
                           ["the interpreter's private _PyType_Lookup"]),
    "the recursion count": ("int depth(PyThreadState *t) { return t->recursion_depth; }",
                            ["the interpreter's member _ts.recursion_depth"]),
    "the running frame": ("PyFrameObject *running() { return PyThreadState_Get()->frame; }",
                          ["the interpreter's member _ts.frame"]),
    "a code object's name": ("PyObject *name(PyCodeObject *code) { return code->co_name; }",
                             ["the interpreter's member PyCodeObject.co_name"]),
    "a member through the project's macro": (
        "#define TAG(d) (((PyDictObject *) (d))->ma_version_tag)\nuint64_t tag(PyObject *d) { return TAG(d); }",
        ["the interpreter's member PyDictObject.ma_version_tag"]),
    "a copied object layout": (
        "struct Frame { PyObject_VAR_HEAD PyObject *back; };\n"
        "PyObject *back(PyObject *f) { return reinterpret_cast<Frame *>(f)->back; }",
        ["Frame begins with the object header", "the interpreter's _object laid over as Frame"]),
    "a struct laid over the thread's state": (
        "struct State { void *prev, *next, *interp, *frame; int depth; };\n"
        "int depth() { return ((State *) PyThreadState_Get())->depth; }",
        ["the interpreter's _ts laid over as State"]),
    "a private name of the interpreter's modules": (
        'nb::object helper(nb::handle warnings) { return cached_attribute(warnings, "_warn_unawaited_coroutine"_n); }\n'
        'const char *mark = "_is_coroutine";',
        ["the private name _warn_unawaited_coroutine", "the private name _is_coroutine"]),
    "through the header": ("uint64_t tag(PyObject *d) { return interpreter::dict_version(d); }\n"
                           "nb::object helper(nb::handle w) { return cached_attribute(w, interpreter::initializing); }\n"
                           'const char *dunder = "__name__";', []),
    "the documented type object and limited-API structs": (
        "const char *name(PyObject *o) { return Py_TYPE(o)->tp_name; }\n"
        "Py_ssize_t size(PyObject *o) { return Py_TYPE(o)->tp_basicsize + Py_REFCNT(o); }\n"
        "const char *method(PyMethodDef *def) { return def->ml_name; }", []),
    "through the interpreter's macros": (
        "PyObject *first(PyObject *t) { Py_INCREF(Py_None); return PyTuple_GET_ITEM(t, 0); }\n"
        "bool ascii(PyObject *s) { return PyUnicode_IS_ASCII(s); }", []),
}


def test_the_check_refuses_each_internal(parser):
    import interpreter_internals
    text, first_lines = "#include <kerlox_rt/runtime.h>\nusing namespace kx;\n", {}
    for number, (name, (source, _)) in enumerate(CASES.items()):
        first_lines[text.count("\n") + 1] = name
        text += f"namespace case{number} {{\n{source}\n}}\n"  # each in its own namespace
    found = {name: [] for name in CASES}
    for offence in interpreter_internals.uses(parser.parse(ROOT / "runtime" / "src" / "internals_cases.cpp", text)):
        found[first_lines[max(line for line in first_lines if line <= offence.line)]].append(offence.what)
    assert {name: [what[:len(e)] for what, e in zip(whats, CASES[name][1])] + whats[len(CASES[name][1]):]
            for name, whats in found.items()} == {name: expected for name, (_, expected) in CASES.items()}


@pytest.mark.parametrize("path", [p for p in per_file() if p != ALLOWED], ids=shown)
def test_only_the_one_header_reads_the_interpreters_internals(path, source_problems):
    assert problems_of(source_problems["internals"], path) == []
