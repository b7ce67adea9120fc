"""The modules' one call style, checked over the compiler's syntax tree.

Under src/, Python is called and read through the runtime: `call{...}` (so the arguments are evaluated left to
right), `cached_attribute()`, `cached_method()` (or, for a name known only at run time, `uncached_attribute()`
and `uncached_method()`), `set_attribute()`, `item()`, `set_item()`, and a namespace's cached lookups `ns["x"_n]`.
Refused here: nanobind's call operator, its `.attr()` and item accessors, `nb::getattr`/`setattr`/`hasattr`/
`delattr`, `nb::module_::import_` (a module imports through its namespace), the uncached lookup `ns["x"]` by a C
text; and the interpreter's own API for what those forms do (its calls take arguments made in no fixed order, its
lookups keep no cache, and by a C text make the name anew): every call of an object (`PyObject_Call*`,
`PyObject_Vectorcall*`, `PyVectorcall_*`, `PyEval_Call*`, `PyCFunction_Call`), every read, write, test or
deletion of an attribute (`PyObject_GetAttr*`, `PyObject_SetAttr*`, `PyObject_HasAttr*`, `PyObject_DelAttr*`,
`PyObject_Generic{Get,Set}Attr`), and every read or write of an item through the object protocol
(`PyObject_GetItem`, `PyObject_SetItem`, `PyMapping_GetItemString`, `PyMapping_SetItemString`,
`PyMapping_HasKey*`, `PySequence_GetItem`, `PySequence_SetItem`, `PySequence_GetSlice`), each by name or through
a macro. Left to the interpreter's API: what the runtime has no form for (deleting an item or a slice, assigning
a slice), the concrete types' own functions (PyDict_*, PyList_*...) and the other protocols. In a template, a
name whose overloads are all refused is refused, and so is a call of a nanobind object with a dependent argument.
"""
import os
import re

from clang import cindex
from clang.cindex import CursorKind as K

from body_rule import FUNCTIONS, _lineage, _unwrapped, forget_types
from interpreter_internals import INTERPRETER_HEADERS
from parsed_sources import ROOT, Offence, declarations_in, resolved

CHECKED = f"{ROOT / 'src'}{os.sep}"
CALLABLES = FUNCTIONS + (K.CONSTRUCTOR, K.CONVERSION_FUNCTION, K.LAMBDA_EXPR)
NANOBIND_CALL = "nanobind's call operator: call{...}"
REFUSED = {
    "nanobind::detail::api::operator()": NANOBIND_CALL,
    "nanobind::detail::api::attr": "nanobind's .attr(): cached_attribute(), cached_method() or set_attribute()",
    "nanobind::detail::api::operator[]": "nanobind's item accessor: item() or set_item()",
    **{f"nanobind::{name}": f"nanobind::{name}: cached_attribute() or set_attribute()"
       for name in ("getattr", "setattr", "hasattr", "delattr")},
    "nanobind::module_::import_": "nanobind::module_::import_: the namespace's imports",
}
UNCACHED_LOOKUP = "kx::Namespace::operator[]"
RAW_API = {
    "call{...} or cached_method()": re.compile(r"PyObject_(Call|Vectorcall)\w*|PyVectorcall_\w+|PyEval_Call\w+|"
                                        r"PyCFunction_Call"),
    "cached_attribute(), uncached_attribute() or set_attribute()": re.compile(
        r"PyObject_(Get|Set|Has|Del)Attr(String)?|PyObject_Generic(Get|Set)Attr"),
    "item() or set_item()": re.compile(r"PyObject_(Get|Set)Item|PyMapping_(GetItemString|SetItemString|HasKey\w*)|"
                                       r"PySequence_((Get|Set)Item|GetSlice)"),
}


def offences(unit, seen=None):
    """The offences in the files under src/ of `unit`, each named by the function it is in; the top-level
    declarations in `seen` (a header's, met before) are skipped."""
    forget_types(unit)
    for child in declarations_in(unit, CHECKED, seen):
        yield from sorted(set(_walk(child, child.spelling)), key=lambda o: (o.line, o.what))


def _walk(cursor, function):
    for node in cursor.get_children():
        what = _refused(node)
        if what:
            yield Offence(resolved(node.location.file.name), node.location.line, function, what)
        yield from _walk(node, node.spelling if node.kind in CALLABLES and node.spelling else function)


LOCAL_CACHE = ("a lookup cache made at each call learns nothing: the name's own (cached_method(obj, \"x\"_n), "
               "ns[\"x\"_n]) or a field of a twin, which lives for the process")
CACHES = ("kx::NamedCache<", "kx::Global")


def _refused(node):
    if node.kind == K.DECL_REF_EXPR and node.referenced is not None:
        return _raw_api(node.referenced)
    if node.kind == K.VAR_DECL and _is_local_cache(node):
        return LOCAL_CACHE
    if node.kind == K.CALL_EXPR:
        if node.referenced is not None and node.referenced.kind in CALLABLES:
            return _refused_declaration(node.referenced)
        # In a template, a call with a dependent argument: the callee is only an object so far.
        callee = next(node.get_children(), None)
        lineage = _lineage(_unwrapped(callee).type) if callee is not None else ()
        if any(name.startswith("nanobind::detail::api<") for name in lineage):
            return NANOBIND_CALL
    elif node.kind == K.OVERLOADED_DECL_REF:  # in a template, a name whose overload is chosen later
        lib = cindex.conf.lib
        overloads = [lib.clang_getOverloadedDecl(node, i) for i in range(lib.clang_getNumOverloadedDecls(node))]
        refusals = {_refused_declaration(o) for o in overloads}
        return refusals.pop() if len(refusals) == 1 else None
    return None


def _is_local_cache(variable):
    """A variable of a function, made at each of its calls, whose type is a lookup cache."""
    if variable.storage_class == cindex.StorageClass.STATIC or variable.semantic_parent is None:
        return False
    if variable.semantic_parent.kind not in CALLABLES:
        return False
    shown = variable.type.get_canonical().spelling.removeprefix("const ")
    return shown.startswith(CACHES)


def _refused_declaration(declaration):
    name = _qualified(declaration)
    if name == UNCACHED_LOOKUP:
        parameters = list(declaration.type.argument_types())
        if parameters and parameters[0].get_canonical().spelling == "const char *":
            return 'an uncached global lookup by a C text: ns["x"_n], or a Global'
    return REFUSED.get(name)


def _raw_api(declaration):
    """The interpreter's function for a call or a read that the runtime makes: what to use instead."""
    if declaration.kind != K.FUNCTION_DECL or declaration.location.file is None:
        return None
    for instead, names in RAW_API.items():
        if names.fullmatch(declaration.spelling) and str(resolved(declaration.location.file.name)).startswith(
                INTERPRETER_HEADERS):
            return f"the interpreter's {declaration.spelling}: {instead}"
    return None


def _qualified(declaration):
    parts = []
    while declaration is not None and declaration.kind != K.TRANSLATION_UNIT:
        parts.append(declaration.spelling)
        declaration = declaration.semantic_parent
    return "::".join(reversed(parts))
