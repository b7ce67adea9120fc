"""The modules call and read Python in one style, through the runtime (tests/call_style.py).

Each case below is a line parsed with the runtime's headers as if written under src/; the project's own
sources must all pass.
"""
import pytest
from project_files import ROOT, per_file, problems_of, shown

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
    # Other doors into Python: a slot called, a macro that calls one, a symbol looked up, an import, a reference
    # count changed, nanobind's internals, its conversions, comparisons and function makers, the interpreter's.
    ("nb::object slot(nb::handle o, nb::handle n) {"
     " return nb::steal(Py_TYPE(o.ptr())->tp_getattro(o.ptr(), n.ptr())); }",
     ["the type object's tp_getattro", "a call through a C function's address"]),
    ("nb::object macro_element(nb::handle sequence) { return nb::borrow(PySequence_ITEM(sequence.ptr(), 0)); }",
     ["the type object's tp_as_sequence", "the type object's sq_item", "a call through a C function's address"]),
    ("nb::object looked_up(nb::handle o, nb::handle n) {"
     " auto get = (Getter) dlsym(RTLD_DEFAULT, \"PyObject_GetAttr\"); return nb::steal(get(o.ptr(), n.ptr())); }",
     ["dlsym: a symbol looked up", "a function's address made from data", "a call through a C function's address"]),
    ('nb::object imported() { return nb::steal(PyImport_ImportModule("json")); }',
     ["the interpreter's PyImport_ImportModule: the namespace's imports"]),
    ("void counted(nb::handle o) { Py_INCREF(o.ptr()); o.inc_ref(); o.ptr()->ob_refcnt--; }",
     ["the interpreter's _Py_INCREF", "a reference count changed by hand", "the reference count (ob_refcnt)"]),
    ('nb::object inner(nb::handle o, nb::handle n) { return nb::steal(nb::detail::getattr(o.ptr(), n.ptr())); }',
     ["nanobind's internal nanobind::detail::getattr"]),
    ('void defined(nb::module_ m) { m.def("f", [](int x) { return x; }); }', ["nanobind's def"]),
    ("nb::object made() { return nb::cpp_function([] { return 1; }); }", ["nanobind::cpp_function"]),
    ("nb::object made_by_the_interpreter(PyMethodDef *def) { return nb::steal(PyCFunction_New(def, nullptr)); }",
     ["the interpreter's PyCMethod_New: make_function()"]),
    ('extern "C" PyObject *by_hand(PyObject *, const char *) __asm__("PyObject_GetAttrString");',
     ["by_hand: a function of another library declared by hand"]),
    ("nb::object converted(nb::handle value) { return nb::str(value); }", ["nanobind's str(object), a call of str"]),
    ("nb::object shown(nb::handle value) { return nb::repr(value); }", ["nanobind's nanobind::repr"]),
    ("bool ordered(nb::handle a, nb::handle b) { return a < b || a.equal(b); }",
     ["nanobind's operator<", "nanobind's equal"]),
    # Python objects that outlive the interpreter: at namespace scope, in a static member, a function's static,
    # a thread's; a raw pointer or a handle too, and what may hold one.
    ("nb::object at_namespace_scope; PyObject *raw_at_namespace_scope;",
     ["`at_namespace_scope` keeps a Python object", "`raw_at_namespace_scope` keeps a Python object"]),
    ("struct Holder { static nb::handle member; static std::function<void()> erased; }; nb::handle Holder::member;",
     ["`member` keeps a Python object", "`erased` keeps a Python object"]),
    ("nb::object function_static() { static nb::object kept = nb::none(); return kept; }",
     ["`kept` keeps a Python object"]),
    ("thread_local std::vector<nb::object> per_thread;", ["`per_thread` keeps a Python object"]),
    ("static Held held; static std::optional<Method> method;",
     ["`held` keeps a Python object", "`method` keeps a Python object"]),
    ('static const char *text = "x"; constexpr int count = 3;'
     ' struct TwinLike { MethodCache run; Global service; Road road; }; const TwinLike twin{"run"_n, {"service"}};',
     []),
    # Identity where equality is meant; identity of None, True, False, a type, null, or spelled identical().
    ("bool same(nb::handle a, nb::handle b) { return a.ptr() == b.ptr() || a.is(b); }",
     ["`a.ptr()` and `b.ptr()`: compares two Python objects by identity", "`a` and `b`: compares"]),
    ("bool identities(nb::handle a, nb::handle b) { return a.ptr() == Py_None || a.is(nb::none()) ||"
     " Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) || a.ptr() == (PyObject *) &PyUnicode_Type || a.ptr() != nullptr ||"
     " identical(a, b) || a.is_none() || a.ptr() != Py_True; }", []),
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
    ("nb::object allowed(nb::handle a, nb::handle sequence) { nb::list list; list.append(a);"
     " nb::object iterator = nb::iter(sequence); nb::object next = nb::steal(PyIter_Next(iterator.ptr()));"
     " return nb::make_tuple(a + next, PySequence_Contains(sequence.ptr(), a.ptr()), nb::str(\"t\"), nb::int_(1)); }",
     []),
]
PREAMBLE = """#include <dlfcn.h>
#include <kerlox_rt/runtime.h>
using namespace kx;
namespace cases {
using Getter = PyObject *(*)(PyObject *, PyObject *);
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


@pytest.mark.parametrize("path", per_file(["src"]), ids=shown)
def test_the_modules_call_through_the_runtime(path, source_problems):
    assert problems_of(source_problems["calls"], path) == []
