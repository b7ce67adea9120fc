"""The interpreter's internals are read in one place: runtime/include/kerlox_rt/interpreter.h, which says for which
interpreter it holds. Checked over the compiler's syntax tree; anywhere else in the project's files, refused:

- a private declaration of the interpreter (its name begins with `_Py`), used;
- a member of the interpreter's structs that is no stable interface, used. Stable are the members of the structs
  that the limited API shows whole (PyObject, PyModuleDef, PyMethodDef, PyType_Spec...), and those of the type
  object and its slot tables, which the C API documents one by one, but for the few it keeps for its own use;
- a member of a struct that interpreter.h copies from the interpreter's sources, used;
- a copied layout: a struct that begins with the object header (the runtime's own objects are all `Object<State>`
  of runtime/src/objects.h), or a pointer to one of the interpreter's structs cast to a pointer to one of the
  project's, which lays that struct over the interpreter's memory;
- in the runtime's other files, a text naming a private attribute (`"_x"`, `"_x"_n`): the runtime names none of
  the framework's, so it is one of the interpreter's own modules (a helper of `warnings`, a mark of `asyncio`).

What the interpreter's own macros expand to (Py_TYPE, PyTuple_GET_ITEM...) is theirs: the macros are its interface.
"""
import os
import re
import sysconfig
from functools import lru_cache
from pathlib import Path

from clang import cindex
from clang.cindex import CursorKind as K
from clang.cindex import TypeKind as T

from body_rule import _unwrapped, is_python_object_struct
from parsed_sources import OWN_DIRS, ROOT, Offence, declarations_in, file_of, interpreter_flags, resolved

ALLOWED = ROOT / "runtime" / "include" / "kerlox_rt" / "interpreter.h"
OBJECT_LAYOUT = ROOT / "runtime" / "src" / "objects.h"  # Object<State>: the header, then the runtime's state
INTERPRETER_HEADERS = f"{Path(sysconfig.get_paths()['include']).resolve()}{os.sep}"
# The type object, documented field by field in the C API's reference; these few it documents "for internal use".
DOCUMENTED = {"_typeobject", "PyAsyncMethods", "PyNumberMethods", "PySequenceMethods", "PyMappingMethods",
              "PyBufferProcs"}
FOR_ITS_OWN_USE = {"tp_cache", "tp_subclasses", "tp_weaklist", "tp_version_tag"}
REFERENCES = (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.TYPE_REF)
RECORDS = (K.STRUCT_DECL, K.CLASS_DECL, K.UNION_DECL, K.CLASS_TEMPLATE)
CASTS = (K.CSTYLE_CAST_EXPR, K.CXX_REINTERPRET_CAST_EXPR, K.CXX_STATIC_CAST_EXPR)
# The runtime's texts (a C text, or a name made once: "x"_n) that name a private attribute: one of the interpreter's
# own modules, as the runtime's code names no attribute of the modules' framework.
RUNTIME = f"{ROOT / 'runtime'}{os.sep}"
TEXT_NAME = 'operator""_n'
PRIVATE_NAME = re.compile(r'"(_[A-Za-z0-9]\w*)"(?:_n)?')


def uses(unit, seen=None):
    """The uses of the interpreter's internals in the project's files of `unit`, but interpreter.h, skipping the
    declarations in `seen`."""
    for child in declarations_in(unit, seen=seen):
        where = file_of(child)
        if Path(where) != ALLOWED:
            yield from sorted(set(_walk(child, where.startswith(RUNTIME))),
                              key=lambda offence: (offence.line, offence.what))


def _walk(node, in_runtime):
    what = None
    if in_runtime and (node.kind == K.STRING_LITERAL or node.spelling == TEXT_NAME):
        what = _private_name(node)
    elif node.kind in REFERENCES and node.referenced is not None:
        what = internal(node.referenced)
        if what and _spelled_in_interpreter(node):
            what = None
    elif node.kind in CASTS:
        what = _laid_over(node)
    elif node.kind in RECORDS and node.is_definition():
        what = _copied_object_layout(node)
    if what:
        yield Offence(resolved(node.location.file.name), node.location.line, "", what)
    for child in node.get_children():
        yield from _walk(child, in_runtime)


def _private_name(literal):
    """A text of the runtime that names a private attribute of the interpreter's own modules."""
    token = next(iter(literal.get_tokens()), None)
    found = PRIVATE_NAME.fullmatch(token.spelling) if token is not None else None
    return f"the private name {found[1]} of the interpreter's own modules" if found else None


_internal = {}


def internal(declaration):
    """What `declaration` is, when it is the interpreter's own and no stable interface."""
    key = declaration.get_usr()
    if not key:
        return _internal_uncached(declaration)
    if key not in _internal:
        _internal[key] = _internal_uncached(declaration)
    return _internal[key]


def _internal_uncached(declaration):
    where = Path(file_of(declaration))
    if where == ALLOWED and declaration.kind == K.FIELD_DECL:
        return f"the member {declaration.spelling} of a struct that interpreter.h copies from the interpreter"
    if not str(where).startswith(INTERPRETER_HEADERS):
        return None
    if declaration.spelling.startswith("_Py"):
        return f"the interpreter's private {declaration.spelling}"
    if declaration.kind == K.FIELD_DECL and not _stable(declaration):
        return f"the interpreter's member {_record_name(declaration.semantic_parent)}.{declaration.spelling}"
    return None


def _stable(field):
    record = field.semantic_parent
    if record.spelling in DOCUMENTED:
        return field.spelling not in FOR_ITS_OWN_USE
    return (resolved(record.location.file.name), record.location.offset) in _limited_records()


def _record_name(record):
    return record.spelling if record.spelling and "unnamed" not in record.spelling else record.type.spelling


@lru_cache(maxsize=None)
def _limited_records():
    """Where the structs that the limited API shows whole are defined: (file, offset)."""
    text = "#define Py_LIMITED_API 0x030A0000\n#include <Python.h>\n#include <structmember.h>\n"
    unit = cindex.Index.create().parse("limited.c", args=["-x", "c", *interpreter_flags()],
                                       unsaved_files=[("limited.c", text)])
    found = set()

    def collect(cursor):
        for child in cursor.get_children():
            if child.kind in (K.STRUCT_DECL, K.UNION_DECL) and child.is_definition():
                found.add((resolved(child.location.file.name), child.location.offset))
                collect(child)
            elif child.kind == K.TYPEDEF_DECL:
                collect(child)

    collect(unit.cursor)
    return frozenset(found)


def _spelled_in_interpreter(node):
    """Whether the node comes from one of the interpreter's macros: the token at its location is spelled in the
    interpreter's headers (through a macro of the project, or written, it is the project's)."""
    at = cindex.SourceRange.from_locations(node.location, node.location)
    token = next(iter(node.translation_unit.get_tokens(extent=at)), None)
    return token is not None and str(resolved(token.location.file.name)).startswith(INTERPRETER_HEADERS)


def _laid_over(cast):
    """A pointer to one of the interpreter's structs cast to a pointer to one of the project's (but Object)."""
    target = _pointee_record(cast.type)
    operand = next((c for c in reversed(list(cast.get_children())) if c.kind.is_expression()), None)
    source = _pointee_record(_unwrapped(operand).type) if operand is not None else None
    if target is None or source is None or not _own(target) or _is_object_layout(target):
        return None
    where = source.get_declaration().location.file
    if where is None or not str(resolved(where.name)).startswith(INTERPRETER_HEADERS):
        return None
    return (f"the interpreter's {source.get_declaration().spelling} laid over as "
            f"{target.get_declaration().spelling}: a copied layout (its reads belong in interpreter.h)")


def _copied_object_layout(record):
    """A struct of the project that begins with the object header, but Object."""
    fields = (c for c in record.get_children() if c.kind == K.FIELD_DECL)
    first = next(fields, None)
    if first is None or resolved(record.location.file.name) == OBJECT_LAYOUT:
        return None
    if first.spelling == "ob_base" or is_python_object_struct(first.type):
        return (f"{record.spelling or 'a struct'} begins with the object header: a copied layout of an interpreter "
                "struct belongs in interpreter.h, and the runtime's own objects are Object<State> (objects.h)")
    return None


def _pointee_record(t):
    t = t.get_canonical()
    if t.kind != T.POINTER:
        return None
    pointee = t.get_pointee().get_canonical()
    return pointee if pointee.kind == T.RECORD else None


def _own(record_type):
    where = record_type.get_declaration().location.file
    return where is not None and where.name.startswith(OWN_DIRS)


def _is_object_layout(record_type):
    declaration = record_type.get_declaration()
    return resolved(declaration.location.file.name) == OBJECT_LAYOUT and declaration.spelling.startswith("Object")
