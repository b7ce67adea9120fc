"""The body rule, checked over the compiler's syntax tree.

A coroutine body (a function returning `kx::Co`) keeps a Python object across a `co_await` only as a
borrowed `nb::handle` or a `kx::Held`, which its frame shows to the cycle collector. Refused here: a local
that owns a Python object (an `nb::object` or a subclass other than Held, or anything with one inside: a
struct, a container, a closure) alive at an await; such a parameter that the compiler lets by (it refuses a
nanobind object and a `Held &` itself); a range-for over a Python object whose body awaits (its iterator is owned); and an
owned temporary in an await's statement other than what is awaited, since it lives until the statement
ends, across the suspension.
"""
import os
from dataclasses import dataclass
from pathlib import Path

from clang import cindex
from clang.cindex import CursorKind as K
from clang.cindex import TypeKind as T

from parsed_sources import ROOT, ParseError, declarations_in

OWN_DIRS = tuple(f"{ROOT / d}{os.sep}" for d in ("src", "runtime", "tests"))
FUNCTIONS = (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE)
HELD, HANDLE, OBJECT, BODY = "kx::Held", "nanobind::handle", "nanobind::object", "kx::Co"
# What owns Python objects that its fields do not show: the accessor what it read, through a raw pointer; a
# body not yet awaited the Held parameters in its frame, which no running frame shows.
HIDDEN_OWNERS = ("nanobind::detail::accessor<", BODY)


@dataclass(frozen=True)
class Offence:
    path: Path
    line: int
    body: str
    what: str

    def __str__(self):
        return f"{self.path.relative_to(ROOT)}:{self.line}: {self.body}: {self.what}"


def check(parser, paths, find=None):
    """{path: problems}: the parse's errors of each source, and the offences written in it that
    `find(unit, seen)` (by default, those of the bodies) yields."""
    problems, seen = {p: [] for p in paths}, set()
    for path, unit in parser.parse_all(paths):
        if isinstance(unit, ParseError):
            problems[path].append(str(unit))
            continue
        for offence in (find or offences)(unit, seen):
            problems.setdefault(offence.path, []).append(str(offence))
    return problems


def offences(unit, seen=None):
    """The offences in the bodies of the project's files in `unit`, skipping the bodies in `seen`."""
    for declaration in declarations_in(unit, OWN_DIRS, seen):
        for function in _bodies(declaration):
            yield from Body(function).offences()


def _bodies(cursor):
    """The functions returning `kx::Co` that `cursor` is or declares."""
    if cursor.kind in FUNCTIONS:
        if cursor.is_definition() and _type_name(cursor.type.get_result()) == BODY:
            yield cursor
    elif cursor.kind in (K.NAMESPACE, K.CLASS_DECL, K.STRUCT_DECL, K.CLASS_TEMPLATE):
        for child in cursor.get_children():
            yield from _bodies(child)


def _type_name(t):
    """The qualified name of a type, without const or volatile."""
    name = t.get_canonical().spelling
    for qualifier in ("const ", "volatile "):
        name = name.removeprefix(qualifier)
    return name


_owning, _lineages = {}, {}


def owns(t):
    """Whether a value of type `t` owns a Python object that is not a Held."""
    t = t.get_canonical()
    if t.kind in (T.CONSTANTARRAY, T.INCOMPLETEARRAY):
        return owns(t.element_type)
    if t.kind != T.RECORD:
        return False
    name = _type_name(t)
    if name not in _owning:
        _owning[name] = False  # the answer while its own members are looked at
        _owning[name] = _record_owns(t)
    return _owning[name]


def _record_owns(t):
    lineage = _lineage(t)
    if HELD in lineage or OBJECT in lineage:
        return HELD not in lineage
    if _type_name(t).startswith(HIDDEN_OWNERS):
        return True
    arguments = (t.get_template_argument_type(i) for i in range(t.get_num_template_arguments()))
    return (any(owns(b) for b in _bases(t)) or any(owns(f.type) for f in t.get_fields())
            or any(owns(a) for a in arguments if a.kind != T.INVALID))


def is_python_object(t):
    """An nb::handle or anything derived from it."""
    return HANDLE in _lineage(t)


def _lineage(t):
    """The names of a class and of all its bases."""
    t = t.get_canonical()
    if t.kind != T.RECORD:
        return frozenset()
    name = _type_name(t)
    if name not in _lineages:
        _lineages[name] = frozenset({name}).union(*(_lineage(b) for b in _bases(t)))
    return _lineages[name]


def _bases(t):
    declaration = t.get_declaration()
    # An instance of a class template shows no bases of its own: its template has them.
    template = cindex.conf.lib.clang_getSpecializedCursorTemplate(declaration)
    for cursor in (declaration, template) if template else (declaration,):
        yield from _declared_bases(cursor)


def _declared_bases(cursor):
    """The bases a class declaration names; a base that depends on the template's parameters is looked for in its
    own template's bases, down to those that depend on nothing."""
    for child in cursor.get_children():
        if child.kind != K.CXX_BASE_SPECIFIER:
            continue
        if child.type.get_canonical().kind == T.RECORD:
            yield child.type
            continue
        # The first template named is the base's own; those after it are its arguments'.
        named = next((c for c in child.get_children() if c.kind == K.TEMPLATE_REF), None)
        if named is not None and named.referenced is not None and named.referenced != cursor:
            yield from _declared_bases(named.referenced)


class Body:
    """One function returning `kx::Co` and what it keeps across its awaits."""

    def __init__(self, function):
        self.function = function
        self.block = next(_user_block(function), None)
        tokens = self.block.get_tokens() if self.block else ()
        self.awaits = [t.extent.start.offset for t in tokens if t.spelling == "co_await"]
        self.found = {}  # by where it starts in the file: a tree shows some nodes more than once

    def offences(self):
        for parameter in (c for c in self.function.get_children() if c.kind == K.PARM_DECL):
            self._check_parameter(parameter)
        if self.awaits:
            self._walk(self.block, self.block.extent.end.offset)
        return [self.found[at] for at in sorted(self.found)]

    def _offence(self, cursor, what):
        path = Path(self.function.location.file.name).resolve()
        self.found.setdefault(cursor.extent.start.offset,
                              Offence(path, cursor.location.line, self.function.spelling, what))

    def _check_parameter(self, parameter):
        # The compiler refuses a Held taken by reference and a nanobind object (coroutine.h): what it cannot see
        # is a struct or container that holds one.
        t = parameter.type.get_canonical()
        if t.kind not in (T.LVALUEREFERENCE, T.RVALUEREFERENCE) and owns(t):
            self._offence(parameter, f"parameter `{parameter.spelling}` ({_shown(parameter.type)}) owns a "
                                     "Python object out of the collector's sight: take a Held, or a handle")

    def _walk(self, statement, scope_end):
        """Look at the locals and the full-expressions of `statement`, its locals alive until `scope_end`."""
        for child in statement.get_children():
            if child.kind in (K.VAR_DECL, K.UNEXPOSED_DECL):
                self._check_local(child, scope_end)
            elif child.kind.is_expression():
                self._check_full_expression(child)
            elif child.kind == K.CXX_FOR_RANGE_STMT:
                self._check_loop(child)
                self._walk(child, child.extent.end.offset)
            elif child.kind in (K.DECL_STMT, K.CASE_STMT, K.DEFAULT_STMT, K.LABEL_STMT):
                self._walk(child, scope_end)
            elif child.kind.is_statement():
                self._walk(child, child.extent.end.offset)

    def _awaits_within(self, start, end):
        return any(start <= offset < end for offset in self.awaits)

    def _check_local(self, local, scope_end):
        if local.storage_class == cindex.StorageClass.STATIC:
            return
        for initializer in (c for c in local.get_children() if c.kind.is_expression()):
            self._check_full_expression(initializer)
        if not self._awaits_within(local.extent.end.offset, scope_end):
            return
        t = local.type.get_canonical()
        if t.kind in (T.LVALUEREFERENCE, T.RVALUEREFERENCE):
            # A reference made from a temporary keeps the temporary.
            initializers = [c for c in local.get_children() if c.kind.is_expression()]
            owning = owns(t.get_pointee()) and any(_makes_object(_unwrapped(c)) for c in initializers)
        else:
            owning = owns(t)
        if owning:
            self._offence(local, f"local `{local.spelling}` ({_shown(local.type)}) keeps a Python object "
                                 "across a co_await out of the collector's sight")

    def _check_loop(self, loop):
        *_, iterated, statement = loop.get_children()
        if not self._awaits_within(statement.extent.start.offset, statement.extent.end.offset):
            return
        if is_python_object(iterated.type):
            self._offence(loop, f"loop over the Python object `{_text(iterated)}` awaits, its iterator "
                                "owned out of the collector's sight: loop over each(...)")
        elif owns(iterated.type) and _makes_object(_unwrapped(iterated)):
            self._offence(loop, f"loop over a temporary `{_text(iterated)}` that owns Python objects awaits")

    def _check_full_expression(self, expression):
        if self._awaits_within(expression.extent.start.offset, expression.extent.end.offset):
            self._check_temporaries(expression)

    def _check_temporaries(self, node):
        """Owned objects made in an await's statement before the await: they live until the statement ends."""
        start, end = node.extent.start.offset, node.extent.end.offset
        if start in self.awaits:
            children = list(node.get_children())
            if children and children[0].extent.start.offset != start:
                # The awaited road or nested body itself is the await's business; not what it is made from.
                for part in _unwrapped(children[0]).get_children():
                    self._check_temporaries(part)
                return
        if not self._awaits_within(start, end) and _makes_object(node) and owns(node.type):
            self._offence(node, f"temporary `{_text(node)}` ({_shown(node.type)}) is made before the "
                                "statement's co_await and lives across it: make it a Held local first")
            return
        if node.kind != K.LAMBDA_EXPR:
            for child in node.get_children():
                self._check_temporaries(child)


def _user_block(function):
    """The body as written (a coroutine's statement wraps it with what the compiler adds)."""
    for child in function.get_children():
        if child.kind == K.COMPOUND_STMT:
            yield child
        elif child.kind == K.UNEXPOSED_STMT:
            yield from (c for c in child.get_children() if c.kind == K.COMPOUND_STMT)


def _unwrapped(expression):
    """The expression without the implicit conversions and temporary bindings around it."""
    while expression.kind == K.UNEXPOSED_EXPR:
        children = list(expression.get_children())
        if len(children) != 1:
            break
        expression = children[0]
    return expression


def _makes_object(expression):
    """Whether the expression makes a new object (a call returning by value, a construction, a closure)."""
    if expression.kind == K.CALL_EXPR:
        callee = expression.referenced
        return callee is None or callee.kind == K.CONSTRUCTOR or callee.result_type.get_canonical().kind not in (
            T.LVALUEREFERENCE, T.RVALUEREFERENCE)
    return expression.kind in (K.CXX_FUNCTIONAL_CAST_EXPR, K.INIT_LIST_EXPR, K.LAMBDA_EXPR)


def _shown(t):
    """A type as its canonical name says it, a closure as such."""
    name = t.get_canonical().spelling
    return "a closure" if name.startswith("(lambda") else name


def _text(cursor):
    """The cursor's source, its tokens spaced only where two words meet."""
    text = ""
    for token in cursor.get_tokens():
        word = token.spelling
        text += (" " if text[-1:].isalnum() and word[:1].isalnum() or text[-1:] == "," else "") + word
    return text
