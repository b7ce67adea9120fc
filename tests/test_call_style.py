"""The modules call and read Python in one style, through the runtime (tests/call_style.py).

Each case below is a line parsed with the runtime's headers as if written under src/; the project's own
sources must all pass.
"""
import pytest
from project_files import ROOT, project_sources, shown

# Each case, a line: what it is refused for, as the offences begin.
CASES = [
    ('void attr_call(nb::handle self, nb::handle value) { self.attr("name")(value); }',
     ["nanobind's .attr()", "nanobind's call operator"]),
    ('void object_call(nb::handle self, nb::handle value) { call{cached_attribute(self, "f"_n)(value)}; }',
     ["nanobind's call operator"]),
    ('void attr_write(nb::handle self, nb::handle value) { self.attr("name"_n) = value; }', ["nanobind's .attr()"]),
    ('nb::object attr_read(nb::handle self) { return self.attr("name"); }', ["nanobind's .attr()"]),
    ('nb::object item_read(nb::handle value) { return value["key"]; }', ["nanobind's item accessor"]),
    ('nb::object optional(nb::handle self) { return nb::getattr(self, "name", nb::none()); }', ["nanobind::getattr"]),
    ('void write(nb::handle self, nb::handle value) { nb::setattr(self, "name", value); }', ["nanobind::setattr"]),
    ('bool has(nb::handle self) { return nb::hasattr(self, "name"); }', ["nanobind::hasattr"]),
    ('nb::object import() { return nb::module_::import_("json"); }', ["nanobind::module_::import_"]),
    ('nb::object uncached(const Namespace &ns) { return ns["settings"]; }', ["an uncached global lookup"]),
    # In a template an overload is chosen when it is instantiated: a name whose overloads are all refused is
    # refused, and so is a call of a nanobind object.
    ("template <Literal L> nb::object attr_later(nb::handle self, Name<L> name) { return self.attr(name); }",
     ["nanobind's .attr()"]),
    ("template <Literal L> nb::object call_later(nb::handle self, Name<L> name) { return self(name); }",
     ["nanobind's call operator"]),
    # The interpreter's own calls and reads, by name, through a macro, or taken as a pointer.
    ('nb::object call_method(nb::handle self, nb::handle name, nb::handle value) {'
     ' return nb::steal(PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), value.ptr(), nullptr)); }',
     ["the interpreter's PyObject_CallMethodObjArgs"]),
    ('nb::object vectorcall(nb::handle self) { PyObject *args[] = {self.ptr()};'
     ' return nb::steal(PyObject_VectorcallMethod(Name<"f">::ptr(), args, 1, nullptr)); }',
     ["the interpreter's PyObject_VectorcallMethod"]),
    ('nb::object read(nb::handle self) { return nb::steal(PyObject_GetAttrString(self.ptr(), "name")); }',
     ["the interpreter's PyObject_GetAttrString"]),
    ('int drop(nb::handle self) { return PyObject_DelAttrString(self.ptr(), "name"); }',
     ["the interpreter's PyObject_SetAttrString"]),
    ('nb::object get(nb::handle self, nb::handle key) { return nb::steal(PyObject_GetItem(self.ptr(), key.ptr())); }',
     ["the interpreter's PyObject_GetItem"]),
    ('nb::object element(nb::handle self) { return nb::steal(PySequence_GetItem(self.ptr(), 0)); }',
     ["the interpreter's PySequence_GetItem"]),
    ("auto taken() { return &PyObject_Call; }", ["the interpreter's PyObject_Call"]),
    # What the runtime offers.
    ('Global x{"x"}; nb::object runtime_forms(const Namespace &ns, nb::handle self, nb::handle value) {'
     ' nb::object got = call{cached_method(self, "f"_n), cached_attribute(self, "name"_n), kw<"key">(value)};'
     ' set_attribute(self, "name"_n, got); set_item(value, "k"_n, ns["settings"_n]);'
     ' return call{ns[x], item(value, "k"_n), got + value}; }', []),
    ('nb::object local_cache(nb::handle self) { MethodCache cache{"f"_n}; return call{cached_method(self, cache)}; }',
     ["a lookup cache made at each call"]),
    ('nb::object local_global(const Namespace &ns) { Global g{"x"}; return ns[g]; }',
     ["a lookup cache made at each call"]),
    ('nb::object static_cache(nb::handle self) { static constinit MethodCache cache{"f"_n};'
     ' return call{cached_method(self, cache)}; }', []),
    ('int concrete(nb::handle list, nb::handle dict, nb::handle key) {'
     ' PyDict_GetItemWithError(dict.ptr(), key.ptr());'
     ' return PySequence_DelItem(list.ptr(), 0) + PyList_SetSlice(list.ptr(), 0, 1, nullptr); }', []),
]
PREAMBLE = """#include <kerlox_rt/runtime.h>
using namespace kx;
namespace cases {
"""


@pytest.fixture(scope="module")
def case_offences(parser):
    import call_style
    text = PREAMBLE + "\n".join(source for source, _ in CASES) + "\n}\n"
    first_line = PREAMBLE.count("\n") + 1
    found = [[] for _ in CASES]
    for offence in call_style.offences(parser.parse(ROOT / "src/call_style_cases.cpp", text)):
        found[offence.line - first_line].append(offence.what)
    return found


@pytest.mark.parametrize("case", range(len(CASES)), ids=lambda i: CASES[i][0].split("(")[0].split()[-1])
def test_the_check_refuses_other_spellings(case, case_offences):
    found, expected = case_offences[case], CASES[case][1]
    assert len(found) == len(expected), found
    assert all(any(what.startswith(e) for what in found) for e in expected), found


@pytest.mark.parametrize("path", project_sources(["src"]), ids=shown)
def test_the_modules_call_through_the_runtime(path, source_problems):
    assert source_problems["calls"][path] == []
