"""The modules reach Python through the runtime, checked over the compiler's syntax tree by what the code does.

Under src/, and in the sources the build generates, Python is called and read through the runtime: `call{...}` (so
the arguments are evaluated left to right), `cached_attribute()`, `cached_method()` (or, for a name known only at run
time, `uncached_attribute()` and `uncached_method()`), `set_attribute()`, `item()`, `set_item()`, a namespace's
cached lookups `ns["x"_n]` and its imports, `compare()` and `compare_value()`; objects are owned by handles.

Refused, each by what the code does:
- what bypasses the runtime: a function of the interpreter or nanobind that calls an object, reads or writes an
  attribute or an item, imports, changes a reference count or makes a function (tests/outside_api.py says what a
  module may use of those interfaces, and why), used or taken as a pointer; a slot, or what the type object leads
  to, read; a call through a C function's address that takes or returns a Python object; a function's address made
  from data, as a symbol looked up gives it, and the dynamic loader's functions; a function of another library
  declared by hand (with C linkage or an assembler name);
- a Python object kept in a C++ static or at namespace scope (a static member, a function's static, a thread's):
  it would be released after the interpreter is gone. The runtime's own types (names, lookup caches, a twin's
  fields) keep nothing that the process does not keep;
- an identity comparison standing for equality: `==` or `!=` between two Python objects, or nanobind's `.is()`,
  unless one side is None, True, False, NotImplemented, Ellipsis, a type or null, which Python's own code compares
  by identity (`x is None`, `type(x) is T`). Other objects are compared by `compare()` or `compare_value()`;
- the runtime's forms misused: `ns["x"]` by a C text, a lookup cache made at each call.
In a template, a name whose overloads are all refused is refused, and so is a call of a nanobind object with a
dependent argument. What the runtime's own macros expand to (KX_MODULE) is the runtime's.
"""
import ctypes
import os

from clang import cindex
from clang.cindex import CursorKind as K
from clang.cindex import TypeKind as T

from body_rule import (ERASES, FUNCTIONS, _bases, _declarations, _lineage, _unwrapped, forget_types,
                       is_python_object, is_python_object_struct, ownership, qualified_name)
from interpreter_internals import INTERPRETER_HEADERS
from outside_api import (IDENTITY, RECORDS, function_refusal, is_function_address, is_indirect_call,
                         member_refusal, takes_python_objects, type_refusal)
from parsed_sources import OWN_DIRS, ROOT, Offence, declarations_in, file_of, resolved

CHECKED = (f"{ROOT / 'src'}{os.sep}", OWN_DIRS[-1])  # the modules, and what the build generates
RUNTIME_HEADERS = f"{ROOT / 'runtime' / 'include'}{os.sep}"
CALLABLES = FUNCTIONS + (K.CONSTRUCTOR, K.CONVERSION_FUNCTION, K.LAMBDA_EXPR)
NANOBIND_CALL = "nanobind's call operator: call{...}"
UNCACHED_LOOKUP = "kx::Namespace::operator[]"
LOCAL_CACHE = ("a lookup cache made at each call learns nothing: the name's own (cached_method(obj, \"x\"_n), "
               "ns[\"x\"_n]) or a field of a twin, which lives for the process")
CACHES = ("kx::NamedCache<", "kx::Global")
INDIRECT = ("a call through a C function's address that takes or returns a Python object: the interpreter and the "
            "runtime are called through their headers")
FROM_DATA = ("a function's address made from data, as a symbol looked up at run time gives it: the interpreter and "
             "the runtime are called through their headers")
BY_HAND = ("a function of another library declared by hand: the interpreter's come from its headers, and what a "
           "module needs of them through the runtime")
IN_STATIC = ("keeps a Python object in a C++ static, released after the interpreter is gone: a module keeps it in "
             "its namespace, or makes it where it is used")
IDENTITY_FOR_EQUALITY = ("compares two Python objects by identity: compare() or compare_value() compare them as "
                         "`==` does; identity is for None, True, False, NotImplemented, Ellipsis, types and null")
SINGLETONS = {"_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct", "_Py_NotImplementedStruct", "_Py_EllipsisObject"}
CASTS = (K.CSTYLE_CAST_EXPR, K.CXX_STATIC_CAST_EXPR, K.CXX_REINTERPRET_CAST_EXPR, K.CXX_CONST_CAST_EXPR,
         K.CXX_FUNCTIONAL_CAST_EXPR)
NAMESPACE_SCOPES = (K.NAMESPACE, K.TRANSLATION_UNIT, K.LINKAGE_SPEC)
EQUAL, NOT_EQUAL = 15, 16  # the binary operator kinds of `==` and `!=`
TYPE_OBJECT = "_typeobject"  # PyTypeObject's struct


def offences(unit, seen=None):
    """The offences in the modules' files of `unit`, each named by the function it is in; the top-level
    declarations in `seen` (a header's, met before) are skipped."""
    forget_types(unit)
    for child in declarations_in(unit, CHECKED, seen):
        yield from sorted(set(_walk(child, child.spelling)), key=lambda o: (o.line, o.what))


def _walk(cursor, function, place=None):
    """The offences under `cursor`; a node the compiler adds, which has no place of its own, is said at `place`,
    the nearest written one around it."""
    for node in cursor.get_children():
        at = node if node.location.file is not None else place or cursor
        what = _refused(node)
        if what and not _spelled_in_runtime(at):
            yield Offence(resolved(at.location.file.name), at.location.line, function, what)
        yield from _walk(node, node.spelling if node.kind in CALLABLES and node.spelling else function, at)


def _refused(node):
    kind = node.kind
    if kind in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR) and node.referenced is not None:
        target = node.referenced
        if target.kind == K.FIELD_DECL:
            return member_refusal(target)
        return _refused_function(target) if target.kind in CALLABLES else None
    if kind == K.CALL_EXPR:
        return _refused_call(node)
    if kind == K.TYPE_REF and node.referenced is not None:
        return type_refusal(node.referenced)
    if kind == K.OVERLOADED_DECL_REF:  # in a template, a name whose overload is chosen later
        lib = cindex.conf.lib
        overloads = [lib.clang_getOverloadedDecl(node, i) for i in range(lib.clang_getNumOverloadedDecls(node))]
        refusals = {_refused_function(o) for o in overloads}
        return refusals.pop() if len(refusals) == 1 else None
    if kind == K.BINARY_OPERATOR and _binary_operator(node) in (EQUAL, NOT_EQUAL):
        return _identity(*[c for c in node.get_children() if c.kind.is_expression()][:2])
    if kind in CASTS and _made_from_data(node):
        return FROM_DATA
    if kind == K.VAR_DECL:
        if _is_local_cache(node):
            return LOCAL_CACHE
        if _has_static_storage(node) and _holds_python_object(node.type):
            return f"`{node.spelling}` {IN_STATIC}"
    if kind == K.FUNCTION_DECL and not node.is_definition() and _declared_by_hand(node):
        return f"{node.spelling}: {BY_HAND}"
    return None


def _refused_function(declaration):
    if declaration.spelling == "operator[]" and qualified_name(declaration) == UNCACHED_LOOKUP:
        parameters = list(declaration.type.argument_types())
        if parameters and parameters[0].get_canonical().spelling == "const char *":
            return 'an uncached global lookup by a C text: ns["x"_n], or a Global'
    return function_refusal(declaration)


def _refused_call(call):
    target = call.referenced
    if target is not None and target.kind in CALLABLES:
        if target.spelling == "is" and qualified_name(target) == IDENTITY:
            children = list(call.get_children())
            compared = next(iter(children[0].get_children()), None) if children else None
            return _identity(compared, children[1]) if compared is not None and len(children) > 1 else None
        return _refused_function(target)
    if is_indirect_call(call):
        callee = _unwrapped(next(call.get_children())).type.get_canonical()
        function_type = callee.get_pointee() if callee.kind in (T.POINTER, T.LVALUEREFERENCE) else callee
        return INDIRECT if takes_python_objects(function_type) else None
    # In a template, a call with a dependent argument: the callee is only an object so far.
    callee = next(call.get_children(), None)
    lineage = _lineage(_unwrapped(callee).type) if callee is not None else ()
    if any(name.startswith("nanobind::detail::api<") for name in lineage):
        return NANOBIND_CALL
    return None


def _identity(left, right):
    """An identity comparison of two Python objects, neither of them one that Python compares by identity."""
    sides = [_side(left), _side(right)]
    if sides == ["object", "object"]:
        return f"`{_source(left)}` and `{_source(right)}`: {IDENTITY_FOR_EQUALITY}"
    return None


def _side(expression):
    """What a side of a comparison is: "null", "singleton", "type", "object" (another Python object) or ""."""
    e, is_type, is_object = expression, False, False
    while True:
        t = e.type.get_canonical()
        is_type |= t.kind == T.POINTER and t.get_pointee().get_canonical().get_declaration().spelling == TYPE_OBJECT
        is_object |= (t.kind == T.POINTER and is_python_object_struct(t.get_pointee())) or is_python_object(t)
        children = [c for c in e.get_children() if c.kind.is_expression()]
        if e.kind in (K.UNEXPOSED_EXPR, K.PAREN_EXPR, *CASTS, K.UNARY_OPERATOR) and len(children) == 1:
            e = children[0]
        elif e.kind in (K.CALL_EXPR, K.MEMBER_REF_EXPR) and e.spelling in ("ptr", "handle") and children:
            e = children[0]  # h.ptr(), nb::handle(x): the object itself
        else:
            break
    if e.kind in (K.CXX_NULL_PTR_LITERAL_EXPR, K.GNU_NULL_EXPR) or (
            e.kind == K.INTEGER_LITERAL and next(e.get_tokens()).spelling == "0"):
        return "null"
    if e.kind == K.DECL_REF_EXPR and e.referenced is not None and e.referenced.spelling in SINGLETONS:
        return "singleton"
    if e.kind == K.CALL_EXPR and e.referenced is not None and qualified_name(e.referenced) == "nanobind::none::none":
        return "singleton"
    if is_type:
        return "type"
    return "object" if is_object else ""


def _made_from_data(cast):
    """A cast to a function's address from anything but a function's."""
    if not is_function_address(cast.type):
        return False
    operand = next((c for c in reversed(list(cast.get_children())) if c.kind.is_expression()), None)
    return operand is not None and not is_function_address(_unwrapped(operand).type)


def _has_static_storage(variable):
    """A variable that lives for the process (or its thread): at namespace scope, a static member, a function's
    static."""
    parent = variable.semantic_parent
    return (parent is not None and (parent.kind in NAMESPACE_SCOPES or parent.kind in RECORDS)) or \
        variable.storage_class == cindex.StorageClass.STATIC or _library().clang_getCursorTLSKind(variable) != 0


def _holds_python_object(t, outer=frozenset(), in_runtime=False):
    """Whether a value of type `t` may hold a Python object, owned or not. The runtime's own types (names, lookup
    caches, a twin's fields) keep raw pointers to what the process keeps, or to what a version tag vouches for;
    a handle in them holds one all the same."""
    t = t.get_canonical()
    while t.kind in (T.CONSTANTARRAY, T.INCOMPLETEARRAY):
        t = t.element_type.get_canonical()
    if t.kind in (T.POINTER, T.LVALUEREFERENCE, T.RVALUEREFERENCE):
        pointee = t.get_pointee().get_canonical()
        if is_python_object_struct(pointee):
            return not in_runtime
        return _holds_python_object(pointee, outer, in_runtime)
    if t.kind != T.RECORD:
        return t.kind in (T.UNEXPOSED, T.DEPENDENT)
    name = t.spelling
    if name in outer:
        return False
    if is_python_object(t) or t.get_size() < 0:
        return True  # a handle or an object (a Held too), or a type not known whole here
    in_runtime |= file_of(t.get_declaration()).startswith(RUNTIME_HEADERS)
    if not in_runtime and (is_python_object_struct(t) or ownership(t) == ERASES):
        return True  # one of the interpreter's objects, or a holder that erases what it holds
    arguments = [t.get_template_argument_type(i) for i in range(t.get_num_template_arguments())]
    inside = [*_bases(t), *(f.type for f in t.get_fields()), *(a for a in arguments if a.kind != T.INVALID)]
    return any(_holds_python_object(x, outer | {name}, in_runtime) for x in inside)


def _declared_by_hand(function):
    """A function declared without its definition, with C linkage or an assembler name: another library's."""
    if file_of(function).startswith(INTERPRETER_HEADERS):
        return False
    return function.mangled_name == function.spelling or any(c.kind == K.ASM_LABEL_ATTR
                                                              for c in function.get_children())


def _is_local_cache(variable):
    """A variable of a function, made at each of its calls, whose type is a lookup cache."""
    if variable.storage_class == cindex.StorageClass.STATIC or variable.semantic_parent is None:
        return False
    if variable.semantic_parent.kind not in CALLABLES:
        return False
    shown = variable.type.get_canonical().spelling.removeprefix("const ")
    return shown.startswith(CACHES)


def _spelled_in_runtime(node):
    """Whether the node comes from one of the runtime's macros: the token it begins with is spelled in its headers
    (its name may be a token the macro pastes, spelled nowhere)."""
    start = node.extent.start
    token = next(iter(node.translation_unit.get_tokens(extent=cindex.SourceRange.from_locations(start, start))), None)
    return token is not None and token.location.file is not None and \
        str(resolved(token.location.file.name)).startswith(RUNTIME_HEADERS)


def _library():
    """libclang, with the two functions its Python binding does not declare."""
    lib = cindex.conf.lib
    if not hasattr(_library, "declared"):
        for name in ("clang_getCursorBinaryOperatorKind", "clang_getCursorTLSKind"):
            getattr(lib, name).argtypes = [cindex.Cursor]
            getattr(lib, name).restype = ctypes.c_int
        _library.declared = True
    return lib


def _binary_operator(node):
    return _library().clang_getCursorBinaryOperatorKind(node)


def _source(cursor):
    return "".join(token.spelling for token in cursor.get_tokens())
