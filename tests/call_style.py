"""The modules' one call style, checked over the compiler's syntax tree.

Under src/, Python is called and read through the runtime: `call{...}` (so the arguments are evaluated left to
right), `cached_attribute()`, `cached_method()`, `set_attribute()`, `item()`, and a namespace's cached lookups
`ns["x"_n]`.
Refused here: nanobind's call operator, its `.attr()` and item accessors, `nb::getattr`/`setattr`/`hasattr`/
`delattr`, `nb::module_::import_` (a module imports through its namespace) and the uncached lookup
`ns["x"]` by a C text. In a template, a name whose overloads are all refused is refused, and so is a call of
a nanobind object with a dependent argument.
"""
import os
from pathlib import Path

from clang import cindex
from clang.cindex import CursorKind as K

import body_rule
from body_rule import FUNCTIONS, Offence, _lineage, _unwrapped
from parsed_sources import ROOT, declarations_in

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


def check(parser, paths):
    """{path: problems}: the parse's errors of each source, and the offences written in it."""
    return body_rule.check(parser, paths, offences)


def offences(unit, seen=None):
    """The offences in the files under src/ of `unit`, each named by the function it is in; the top-level
    declarations in `seen` (a header's, met before) are skipped."""
    for child in declarations_in(unit, CHECKED, seen):
        yield from sorted(set(_walk(child, child.spelling)), key=lambda o: (o.line, o.what))


def _walk(cursor, function):
    for node in cursor.get_children():
        what = _refused(node)
        if what:
            yield Offence(Path(node.location.file.name).resolve(), node.location.line, function, what)
        yield from _walk(node, node.spelling if node.kind in CALLABLES and node.spelling else function)


def _refused(node):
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


def _refused_declaration(declaration):
    name = _qualified(declaration)
    if name == UNCACHED_LOOKUP:
        parameters = list(declaration.type.argument_types())
        if parameters and parameters[0].get_canonical().spelling == "const char *":
            return 'an uncached global lookup by a C text: ns["x"_n], or a Global'
    return REFUSED.get(name)


def _qualified(declaration):
    parts = []
    while declaration is not None and declaration.kind != K.TRANSLATION_UNIT:
        parts.append(declaration.spelling)
        declaration = declaration.semantic_parent
    return "::".join(reversed(parts))
