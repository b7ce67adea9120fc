"""What a module may use of the interpreter's and nanobind's interfaces, judged by what each does (see
tests/call_style.py, which walks the modules with it).

Allowed by default is nothing. Of the interpreter's functions, a module may call those that work on one concrete
type (PyDict_*, PyList_*, PyUnicode_*...), the error indicator's (but the warnings and the hooks, which call Python
code), type tests, the number protocol, and the steps that syntax takes without a call: `in`, iteration, a star
argument's tuple, and what the runtime has no form for (deleting an item or a slice, assigning a slice). An inline
function of the interpreter's headers, which its macros expand to, is judged by what its body does. Of the
interpreter's structs, a module may not read a slot (a member that is a C function) nor what the type object leads
to (its dictionary, bases, the offset of its instances' dictionaries...), nor touch a reference count.

Of nanobind, a module may use the handles and their ownership, objects made from C++ values, the concrete types'
own operations, the number operators, iteration and the error in flight; not its internals (its detail namespace),
calls, attribute and item accessors, comparisons, conversions by a type's call, imports, reference counting or
function makers."""
import os
import re
from pathlib import Path

from clang.cindex import CursorKind as K
from clang.cindex import TypeKind as T

from body_rule import is_python_object, qualified_name
from interpreter_internals import INTERPRETER_HEADERS
from parsed_sources import file_of

# The interpreter's functions that a module may call: none calls an object, reads an attribute or an item through
# the object protocol, imports, changes a reference count or makes a function.
ALLOWED_API = re.compile(
    r"Py(Dict|List|Tuple|Unicode|Long|Float|Bool|Set|FrozenSet|AnySet|Bytes|ByteArray|Cell|Slice|Complex)_\w+"
    r"|PyErr_(?!Warn|Print|Display|WriteUnraisable|CheckSignals|NewException)\w+|PyException_\w+"
    r"|PyType_(IsSubtype|GetFlags)|PyNumber_\w+|PyIndex_Check"
    r"|PySequence_(Contains|Tuple|List|Fast|DelItem|DelSlice|SetSlice)|PyObject_GetIter|PyIter_(Next|Check)")
# What the runtime has for what the others do, by the interpreter's names for them.
INSTEAD = {
    "call{...} or cached_method()": re.compile(r"PyObject_(Call|Vectorcall)\w*|PyVectorcall_\w+|PyEval_Call\w+|"
                                               r"PyCFunction_Call\w*"),
    "cached_attribute(), uncached_attribute() or set_attribute()": re.compile(
        r"PyObject_(Get|Set|Has|Del)Attr(String)?|PyObject_Generic(Get|Set)Attr"),
    "item() or set_item()": re.compile(r"PyObject_(Get|Set)Item|PyMapping_\w+|PySequence_\w+"),
    "the namespace's imports": re.compile(r"PyImport_\w+"),
    "an nb::object, which owns its reference": re.compile(r"Py_(Inc|Dec)Ref|_?Py_X?(INC|DEC)REF|Py_X?NewRef"),
    "make_function(), ClassBuilder or KX_MODULE: the runtime makes functions, classes and modules": re.compile(
        r"Py(CFunction|CMethod|Method|InstanceMethod|Descr|Module|ModuleDef|Type|StaticMethod|ClassMethod)_\w+|"
        r"PyErr_NewException\w*"),
}
# The type object's members a module may read: none leads to what the runtime reads for it.
TYPE_OBJECT = {"_typeobject", "PyAsyncMethods", "PyNumberMethods", "PySequenceMethods", "PyMappingMethods",
               "PyBufferProcs"}
TYPE_DATA = {"tp_name", "tp_doc", "tp_flags", "tp_basicsize", "tp_itemsize"}
REFERENCE_COUNT = "ob_refcnt"
LOADER = "dlfcn.h"

NANOBIND = "nanobind::"
NANOBIND_HEADERS = None  # set at the first use: where nanobind's headers are
NUMBER_OPERATORS = {f"operator{o}" for o in ("-", "~", "+", "*", "/", "%", "|", "&", "^", "<<", ">>")}
NUMBER_OPERATORS |= {f"{o}=" for o in NUMBER_OPERATORS if o != "operator~"} | {"floor_div"}
# nanobind's forms a module may use, by class ("nanobind" for its free functions); a class's constructors and
# destructor are allowed with it, but one that converts a Python object by calling the type.
NANOBIND_ALLOWED = {
    "nanobind": {"borrow", "steal", "make_tuple", "iter"},
    "nanobind::module_": set(),
    "nanobind::handle": {"ptr", "operator bool", "operator="},
    "nanobind::object": {"operator=", "release", "reset"},
    "nanobind::detail::api": {"is_valid", "is_none", "is_type", "type", "operator handle", *NUMBER_OPERATORS},
    "nanobind::none": set(), "nanobind::bool_": {"operator bool"}, "nanobind::int_": set(), "nanobind::float_": set(),
    "nanobind::str": {"c_str"}, "nanobind::bytes": {"c_str", "size"}, "nanobind::tuple": {"size", "empty"},
    "nanobind::list": {"append", "insert", "clear", "size", "empty"},
    "nanobind::dict": {"size", "empty", "contains", "clear", "keys", "values", "items"},
    "nanobind::set": {"add", "contains", "discard", "clear", "size", "empty"},
    "nanobind::python_error": {"matches", "restore", "what", "type", "value", "traceback"},
}
NANOBIND_INSTEAD = {
    "nanobind::detail::api::operator()": "nanobind's call operator: call{...}",
    "nanobind::detail::api::operator*": "nanobind's star arguments: call{...}",
    "nanobind::detail::api::attr": "nanobind's .attr(): cached_attribute(), cached_method() or set_attribute()",
    "nanobind::detail::api::doc": "nanobind's .doc(): cached_attribute()",
    "nanobind::detail::api::operator[]": "nanobind's item accessor: item() or set_item()",
    "nanobind::detail::api::begin": "nanobind's iterator: a loop goes over each(...)",
    "nanobind::detail::api::end": "nanobind's iterator: a loop goes over each(...)",
    **{f"nanobind::detail::api::{c}": f"nanobind's {c}: compare() or compare_value()"
       for c in ("equal", "not_equal", "operator<", "operator<=", "operator>", "operator>=")},
    **{f"nanobind::{name}": f"nanobind::{name}: cached_attribute() or set_attribute()"
       for name in ("getattr", "setattr", "hasattr", "delattr")},
    "nanobind::module_::import_": "nanobind::module_::import_: the namespace's imports",
    "nanobind::module_::def": "nanobind's def: make_function(), which makes the system's functions",
    "nanobind::cpp_function": "nanobind::cpp_function: make_function(), which makes the system's functions",
}
IDENTITY = "nanobind::detail::api::is"
RECORDS = (K.STRUCT_DECL, K.CLASS_DECL, K.UNION_DECL, K.CLASS_TEMPLATE, K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION)


_function_refusals = {}


def function_refusal(declaration):
    """Why a module may not use the function `declaration` of the interpreter, nanobind or the dynamic loader, or
    None."""
    key = declaration.get_usr()
    if key not in _function_refusals or not key:
        _function_refusals[key] = _function_refusal(declaration.canonical)
    return _function_refusals[key]


def _function_refusal(declaration):
    path = file_of(declaration)
    if path.startswith(INTERPRETER_HEADERS):
        return _interpreter_refusal(declaration)
    if path.startswith(_nanobind_headers()):
        return _nanobind_refusal(declaration)
    if Path(path).name == LOADER:
        return f"{declaration.spelling}: a symbol looked up at run time reaches past the runtime"
    return None


def member_refusal(field):
    """Why a module may not read or write the member `field` of one of the interpreter's structs, or None."""
    if not file_of(field).startswith(INTERPRETER_HEADERS):
        return None
    if field.spelling == REFERENCE_COUNT:
        return f"the reference count ({REFERENCE_COUNT}) changed or read by hand: an nb::object owns its reference"
    if field.semantic_parent.spelling in TYPE_OBJECT and field.spelling not in TYPE_DATA:
        return (f"the type object's {field.spelling}: a slot, or what leads to the type's or its instances' "
                "attributes, read past the runtime")
    if _is_function_pointer(field.type):
        return f"the slot {field.spelling}: a C function of the interpreter called past the runtime"
    return None


_inline_verdicts = {}


def _interpreter_refusal(declaration):
    name = declaration.spelling
    if ALLOWED_API.fullmatch(name):
        return None
    instead = next((i for i, names in INSTEAD.items() if names.fullmatch(name)), None)
    definition = declaration.get_definition()
    if definition is not None and file_of(definition).startswith(INTERPRETER_HEADERS):
        # An inline function of the headers, which a macro expands to: what its body does.
        key = definition.get_usr()
        if key not in _inline_verdicts:
            _inline_verdicts[key] = None  # the answer while its own body is looked at
            _inline_verdicts[key] = next(filter(None, map(_refusal_in_body, definition.walk_preorder())), None)
        inside = _inline_verdicts[key]
        return inside and f"the interpreter's {name}: {instead or 'it reaches ' + inside}"
    if declaration.kind != K.FUNCTION_DECL:
        return None
    return f"the interpreter's {name}: {instead or 'the runtime has the forms a module uses'}"


def _refusal_in_body(node):
    if node.kind == K.CALL_EXPR and is_indirect_call(node):
        return "a call through a C function's address"
    if node.kind in (K.DECL_REF_EXPR, K.CALL_EXPR) and node.referenced is not None and \
            node.referenced.kind == K.FUNCTION_DECL:
        refusal = function_refusal(node.referenced)
        return refusal.removeprefix("the interpreter's ") if refusal else None
    if node.kind == K.MEMBER_REF_EXPR and node.referenced is not None and node.referenced.kind == K.FIELD_DECL:
        return member_refusal(node.referenced)
    return None


def _nanobind_refusal(declaration):
    name = qualified_name(declaration)
    if name in NANOBIND_INSTEAD:
        return NANOBIND_INSTEAD[name]
    if declaration.spelling in ("inc_ref", "dec_ref"):
        return "a reference count changed by hand: an nb::object owns its reference"
    if name == IDENTITY:
        return None  # an identity comparison, judged where it is made (tests/call_style.py)
    owner, _, member = name.rpartition("::")
    if declaration.kind in (K.CONSTRUCTOR, K.DESTRUCTOR) and owner in NANOBIND_ALLOWED:
        return _conversion(declaration, owner)
    if member in NANOBIND_ALLOWED.get(owner, ()):
        return None
    if "::detail::" in name and owner not in NANOBIND_ALLOWED:
        # A member of another internal class comes with what made the object (a refused accessor, say); the rest
        # of the namespace is named by the module itself.
        parent = declaration.semantic_parent
        return None if parent is not None and parent.kind in RECORDS else detail_refusal(name)
    return f"nanobind's {name}, which the runtime's forms stand for"


def detail_refusal(name):
    return f"nanobind's internal {name}: its detail namespace is no interface of the modules"


def type_refusal(record):
    """Why a module may not name the type `record`: one of nanobind's internal types."""
    if not file_of(record).startswith(_nanobind_headers()):
        return None
    name = qualified_name(record)
    return detail_refusal(name) if "::detail::" in f"{name}::" else None


def _conversion(constructor, owner):
    """A constructor that converts the Python object it is given by calling its type."""
    parameters = list(constructor.type.argument_types()) if constructor.kind == K.CONSTRUCTOR else []
    if len(parameters) != 1 or not is_python_object(parameters[0].get_pointee() if parameters[0].kind in (
            T.LVALUEREFERENCE, T.RVALUEREFERENCE) else parameters[0]):
        return None
    given = parameters[0].get_pointee() if parameters[0].kind in (T.LVALUEREFERENCE, T.RVALUEREFERENCE) else \
        parameters[0]
    if qualified_name(given.get_canonical().get_declaration()) == owner:
        return None  # a copy or a move
    kind = owner.removeprefix(NANOBIND).rstrip("_")
    return f"nanobind's {kind}(object), a call of {kind}: call{{ns[\"{kind}\"_n], value}}"


def is_function_address(t):
    """A pointer or reference to a function."""
    t = t.get_canonical()
    if t.kind in (T.POINTER, T.LVALUEREFERENCE, T.RVALUEREFERENCE):
        t = t.get_pointee().get_canonical()
    return t.kind in (T.FUNCTIONPROTO, T.FUNCTIONNOPROTO)


def _is_function_pointer(t):
    t = t.get_canonical()
    return t.kind == T.POINTER and t.get_pointee().get_canonical().kind in (T.FUNCTIONPROTO, T.FUNCTIONNOPROTO)


def is_indirect_call(call):
    """A call whose callee is no function but the address of one (a variable's, a member's, one computed)."""
    callee = call.referenced
    if callee is not None and callee.kind not in (K.VAR_DECL, K.PARM_DECL, K.FIELD_DECL):
        return False
    first = next(call.get_children(), None)
    return first is not None and is_function_address(first.type)


def takes_python_objects(function_type):
    """Whether a function's type takes or returns a pointer to one of the interpreter's objects."""
    from body_rule import is_python_object_struct
    t = function_type.get_canonical()
    types = [t.get_result(), *t.argument_types()] if t.kind == T.FUNCTIONPROTO else [t.get_result()]
    return any(x.get_canonical().kind == T.POINTER and is_python_object_struct(x.get_pointee()) for x in types)


def _nanobind_headers():
    global NANOBIND_HEADERS
    if NANOBIND_HEADERS is None:
        import nanobind
        NANOBIND_HEADERS = f"{Path(nanobind.include_dir()).resolve()}{os.sep}"
    return NANOBIND_HEADERS
