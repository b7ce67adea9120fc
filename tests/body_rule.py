"""The body rule, checked over the compiler's syntax tree.

A coroutine body (a function returning `kx::Co`) keeps a Python object across a suspension only as a borrowed
`nb::handle` or a `kx::Held`, which its held list shows to the cycle collector. Its suspensions are its `co_await`
expressions as the compiler builds them, macros expanded. Refused here: a local alive at a suspension whose type
may own a Python object (see `ownership`); such a parameter that the compiler lets by (it refuses a nanobind
object and a `Held &` itself); a range-for over a Python object, or over what may be one, whose body suspends
(its iterator is owned); and an owned temporary in a suspension's statement other than what is awaited, since it
lives until the statement ends, across the suspension.

What may own a Python object: an `nb::object` or a subclass other than Held; a Held subclass with owning members;
anything with one inside (a struct, a container, a closure, an array); a type-erasing holder, which can keep
anything out of its type's sight (std::function, std::any, a shared_ptr, an exception_ptr: whatever keeps a
`void *`, a pointer to a polymorphic class, or bytes with a function to manage them); a raw pointer to a Python
object, whose ownership is not in its type; and a type that depends on a template's parameters, unknown until
it is instantiated.
"""
import itertools

from clang import cindex
from clang.cindex import CursorKind as K
from clang.cindex import TypeKind as T

from parsed_sources import Offence, declarations_in, resolved

FUNCTIONS = (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE)
HELD, HANDLE, OBJECT, BODY = "kx::Held", "nanobind::handle", "nanobind::object", "kx::Co"
# What takes a reference out of its handle's keeping: released, or counted again by hand.
HAND_OWNED = {"nanobind::object::release", "nanobind::handle::inc_ref", "nanobind::detail::api::inc_ref", "_Py_INCREF",
              "_Py_XINCREF", "Py_NewRef", "Py_XNewRef", "_Py_NewRef", "_Py_XNewRef"}
HAND_NAMES = {name.rpartition("::")[2] for name in HAND_OWNED}
# What owns Python objects that its fields do not show: the accessor what it read, through a raw pointer; a
# body not yet awaited the Held parameters in its held list, which no running body shows.
HIDDEN_OWNERS = ("nanobind::detail::accessor<", BODY)
PYTHON_OBJECT = "_object"  # PyObject's struct
BYTES = {T.CHAR_S, T.CHAR_U, T.SCHAR, T.UCHAR}
DEPENDENT = {T.UNEXPOSED, T.DEPENDENT, T.AUTO}
REFERENCES = (T.LVALUEREFERENCE, T.RVALUEREFERENCE)

OWNS = "owns a Python object"
ERASES = "erases the type of what it holds, which may be a Python object"
RAW = "is a raw pointer to a Python object, its ownership not in its type: take a Held, or an nb::handle to borrow"
HOLDS_RAW = "holds a raw pointer to a Python object, its ownership not in its type"
BEHIND = "points to what may own a Python object (on the heap, say), out of the collector's sight"
UNKNOWN = "depends on the template's parameters, so whether it owns a Python object is unknown here"


def offences(unit, seen=None):
    """The offences in the bodies of the project's files in `unit`, skipping the declarations in `seen`."""
    forget_types(unit)
    for declaration in declarations_in(unit, seen=seen):
        for function in _bodies(declaration):
            yield from Body(function).offences()


def _bodies(cursor):
    """The functions and lambdas returning `kx::Co` that `cursor` is or holds, wherever they are declared: in a
    namespace, a class, a linkage block, a friend declaration, a template, a function's local class or a lambda."""
    if cursor.kind in FUNCTIONS + (K.CONVERSION_FUNCTION,):
        if cursor.is_definition() and _type_name(cursor.type.get_result()) == BODY:
            yield cursor
    elif cursor.kind == K.LAMBDA_EXPR and _lambda_is_body(cursor):
        yield cursor
    for child in cursor.get_children():
        yield from _bodies(child)


def _lambda_is_body(lambda_expression):
    """A lambda whose coroutine makes a `kx::Co`: its body, as the compiler builds it, gets the object to return."""
    for statement in lambda_expression.get_children():
        if statement.kind == K.UNEXPOSED_STMT:
            for part in map(_unwrapped, statement.get_children()):
                if part.kind == K.CALL_EXPR and part.spelling == "get_return_object":
                    return _type_name(part.type) == BODY
    return False


def _type_name(t):
    """The qualified name of a type, without const or volatile."""
    name = t.get_canonical().spelling
    for qualifier in ("const ", "volatile "):
        name = name.removeprefix(qualifier)
    return name


def owns(t):
    """Whether a value of type `t` may own a Python object that is not a Held."""
    return bool(ownership(t))


_ownership, _lineages, _polymorphic, _patterns = {}, {}, {}, {}
_types_of = [None]  # the unit what was found of types holds for


def forget_types(unit):
    """Forget what was found of types when the checks move on to another unit: it may give a name (in an anonymous
    namespace) another type, and another configuration a type other members. The checks of one unit share it."""
    if unit is _types_of[0]:
        return
    for found in (_ownership, _lineages, _polymorphic, _patterns):
        found.clear()
    _types_of[0] = unit


def ownership(t):
    """Why a value of type `t` may own a Python object that is not a Held (one of OWNS, ERASES, RAW, HOLDS_RAW,
    UNKNOWN), or "" when it does not."""
    t = t.get_canonical()
    if t.kind in (T.CONSTANTARRAY, T.INCOMPLETEARRAY, T.VARIABLEARRAY, T.DEPENDENTSIZEDARRAY):
        return ownership(t.element_type)
    if t.kind in DEPENDENT:
        return UNKNOWN
    if t.kind == T.POINTER:
        if is_python_object_struct(t.get_pointee()):
            return RAW
        return BEHIND if t.get_pointee().get_canonical().kind == T.RECORD and ownership(t.get_pointee()) else ""
    if t.kind != T.RECORD:
        return ""
    name = _type_name(t)
    if name not in _ownership:
        _ownership[name] = ""  # the answer while its own members are looked at
        _ownership[name] = _record_ownership(t)
    return _ownership[name]


def _record_ownership(t):
    name = _type_name(t)
    if name in (HELD, HANDLE):
        return ""
    if name == OBJECT or name.startswith(HIDDEN_OWNERS):
        return OWNS
    fields = [f.type.get_canonical() for f in t.get_fields()]
    arguments = [a.get_canonical() for a in (t.get_template_argument_type(i)
                                             for i in range(t.get_num_template_arguments())) if a.kind != T.INVALID]
    managed_bytes = any(map(_is_bytes, fields)) and any(map(_is_function_pointer, fields))
    if (any(map(_erases, fields)) or managed_bytes
            or any(a.kind == T.RECORD and _is_polymorphic(a) for a in arguments)
            or any(_pattern_erases(d) for d in _declarations(t)[1:])):
        return ERASES
    inside = itertools.chain(_bases(t), fields, arguments)
    return next((HOLDS_RAW if why == RAW else OWNS if why == BEHIND else why for why in map(ownership, inside)
                 if why), "")


def _erases(t):
    """A `void *`, or a pointer to a polymorphic class: what it points to is known at run time only."""
    if t.kind != T.POINTER:
        return False
    pointee = t.get_pointee().get_canonical()
    return pointee.kind == T.VOID or (pointee.kind == T.RECORD and _is_polymorphic(pointee))


def _pattern_erases(declaration):
    """Whether a class template, as declared, erases what it holds: an instance shows the fields of its own
    class but not those of its bases (std::shared_ptr keeps its pointers in a base), which only the templates
    show, their types depending on the parameters."""
    key = declaration.get_usr()
    if key not in _patterns:
        _patterns[key] = False
        _patterns[key] = any(_member_erases(c) for c in declaration.get_children())
    return _patterns[key]


def _member_erases(member):
    if member.kind not in (K.FIELD_DECL, K.CXX_BASE_SPECIFIER):
        return False
    t = member.type.get_canonical()
    if t.kind == T.RECORD:
        return ownership(t) == ERASES
    if t.kind == T.POINTER and t.get_pointee().get_canonical().kind not in DEPENDENT:
        return _erases(t)
    # A type that depends on the parameters: the template it names (a pointer to one, or one held).
    named = next((c.referenced for c in member.get_children() if c.kind == K.TEMPLATE_REF), None)
    if named is None:
        return False
    return _declares_virtual(named) if t.kind == T.POINTER else _pattern_erases(named)


def _is_bytes(t):
    return t.kind == T.CONSTANTARRAY and (t.element_type.get_canonical().kind in BYTES or
                                          _type_name(t.element_type) == "std::byte")


def _is_function_pointer(t):
    return t.kind == T.POINTER and t.get_pointee().get_canonical().kind in (T.FUNCTIONPROTO, T.FUNCTIONNOPROTO)


def _is_polymorphic(t):
    name = _type_name(t)
    if name not in _polymorphic:
        _polymorphic[name] = False
        _polymorphic[name] = (any(_declares_virtual(d) for d in _declarations(t)) or
                              any(_is_polymorphic(b) for b in _bases(t)))
    return _polymorphic[name]


def _declares_virtual(declaration):
    return any((c.kind in (K.CXX_METHOD, K.DESTRUCTOR) and c.is_virtual_method()) or
               (c.kind == K.CXX_BASE_SPECIFIER and cindex.conf.lib.clang_isVirtualBase(c))
               for c in declaration.get_children())


def is_python_object_struct(t):
    """PyObject, or a struct of the interpreter that begins with its header (PyTypeObject, PyFrameObject...)."""
    t = t.get_canonical()
    while t.kind == T.RECORD:
        if _type_name(t) == PYTHON_OBJECT:
            return True
        first = next(iter(t.get_fields()), None)
        if first is None or first.spelling != "ob_base":
            return False
        t = first.type.get_canonical()
    return False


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


def _declarations(t):
    """A class's declaration, and for an instance of a class template, the template, which has its members."""
    declaration = t.get_declaration()
    template = cindex.conf.lib.clang_getSpecializedCursorTemplate(declaration)
    return (declaration, template) if template else (declaration,)


def _bases(t):
    for cursor in _declarations(t):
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


class Node:
    """A node of a body's syntax tree, numbered in the order the tree is walked: [first, last) holds its own
    number and its descendants'. Suspensions inside a closure are the closure's, not the body's."""

    def __init__(self, cursor, numbers, suspensions, in_closure=False):
        self.cursor = cursor
        self.first = next(numbers)
        inside = in_closure or cursor.kind == K.LAMBDA_EXPR
        self.children = [Node(c, numbers, suspensions, inside) for c in cursor.get_children()]
        self.last = next(numbers)
        self.suspends = not in_closure and _is_suspension(cursor, self.children)
        if self.suspends:
            suspensions.append(self.first)


def _is_suspension(cursor, children):
    """A `co_await` as the compiler builds it: beside its operand, the call of the awaiter's
    await_ready (then of await_suspend and await_resume); in a template, while its operand's type or the promise's
    depends on the parameters, a lookup of `operator co_await`."""
    if cursor.kind != K.UNEXPOSED_EXPR or len(children) < 2:
        return False
    for child in children[1:]:
        c = _unwrapped(child.cursor)
        if c.kind == K.CALL_EXPR and c.spelling == "await_ready":
            return True
        if c.kind == K.DECL_REF_EXPR and c.referenced is not None and c.referenced.spelling == "operator co_await":
            return True
    return False


class Body:
    """One function or lambda returning `kx::Co` and what it keeps across its suspensions."""

    def __init__(self, function):
        self.function = function
        self.name = function.spelling or "a lambda"
        block = next(_user_block(function), None)
        self.suspensions = []
        self.block = Node(block, itertools.count(), self.suspensions) if block else None
        self.found = {}  # by where it starts in the file: a tree shows some nodes more than once

    def offences(self):
        for child in self.function.get_children():
            if child.kind == K.PARM_DECL:
                self._check_parameter(child)
            elif child.kind == K.VARIABLE_REF:  # a lambda's capture
                why = ownership(child.type)
                if why:
                    self._offence(child, f"capture `{child.spelling}` ({_shown(child.type)}) {why}, kept in the "
                                         "closure out of the collector's sight: pass it as a parameter")
        if self.block is not None:
            self._look_for_hidden_owners(self.block)
        if self.suspensions:
            self._walk(self.block, self.block.last)
        return [self.found[at] for at in sorted(self.found)]

    def _offence(self, cursor, what):
        path = resolved(self.function.location.file.name)
        self.found.setdefault((cursor.location.offset, what), Offence(path, cursor.location.line, self.name, what))

    def _look_for_hidden_owners(self, node):
        """A Python object made on the heap, or a reference taken out of its handle's keeping: owned where no type
        shows it, so a body could keep it across a suspension through a pointer or a plain handle."""
        c = node.cursor
        if c.kind == K.CXX_NEW_EXPR and ownership(c.type.get_pointee()):
            self._offence(c, f"`{_text(c)}` makes a Python object on the heap, out of the collector's sight: "
                             "keep it in a Held local")
        elif c.kind == K.CALL_EXPR and c.referenced is not None and c.spelling in HAND_NAMES and \
                qualified_name(c.referenced) in HAND_OWNED:
            self._offence(c, f"`{_text(c) or c.spelling}` takes a reference out of its handle's keeping, to be "
                             "owned where no type shows it: keep it in a Held")
        if c.kind != K.LAMBDA_EXPR:
            for child in node.children:
                self._look_for_hidden_owners(child)

    def _check_parameter(self, parameter):
        # The compiler refuses a Held taken by reference and a nanobind object (coroutine.h): what it cannot see
        # is a struct or container that holds one, or what the rest may keep.
        t = parameter.type.get_canonical()
        why = "" if t.kind in REFERENCES else ownership(t)
        if why:
            self._offence(parameter, f"parameter `{parameter.spelling}` ({_shown(parameter.type)}) {why}, kept "
                                     "in the body's storage out of the collector's sight: take a Held, or a handle")

    def _suspends_within(self, first, last):
        return any(first <= at < last for at in self.suspensions)

    def _walk(self, statement, scope_end):
        """Look at the locals and the full-expressions of `statement`, its locals alive until `scope_end`."""
        for child in statement.children:
            kind = child.cursor.kind
            if kind in (K.VAR_DECL, K.UNEXPOSED_DECL):
                self._check_local(child, scope_end)
            elif kind.is_expression():
                self._check_full_expression(child)
            elif kind == K.CXX_FOR_RANGE_STMT:
                self._check_loop(child)
                self._walk(child, child.last)
            elif kind in (K.DECL_STMT, K.CASE_STMT, K.DEFAULT_STMT, K.LABEL_STMT):
                self._walk(child, scope_end)
            elif kind.is_statement():
                self._walk(child, child.last)

    def _check_local(self, node, scope_end):
        local = node.cursor
        if local.storage_class == cindex.StorageClass.STATIC:
            return
        for initializer in (c for c in node.children if c.cursor.kind.is_expression()):
            self._check_full_expression(initializer)
        if not self._suspends_within(node.last, scope_end):
            return
        t = local.type.get_canonical()
        if t.kind in REFERENCES:
            # A reference made from a temporary keeps the temporary.
            initializers = [c.cursor for c in node.children if c.cursor.kind.is_expression()]
            why = ownership(t.get_pointee()) if any(_makes_object(_unwrapped(c)) for c in initializers) else ""
        else:
            why = ownership(t)
        if why:
            self._offence(local, f"local `{local.spelling}` ({_shown(local.type)}) {why}, kept across a "
                                 "suspension out of the collector's sight")

    def _check_loop(self, loop):
        *_, iterated, statement = loop.children
        if not self._suspends_within(statement.first, statement.last):
            return
        c = iterated.cursor
        if is_python_object(c.type) or c.type.get_canonical().kind in DEPENDENT:
            self._offence(loop.cursor, f"loop over `{_text(c)}`, a Python object or what may be one, suspends, its "
                                       "iterator owned out of the collector's sight: loop over each(...)")
        elif owns(c.type) and _makes_object(_unwrapped(c)):
            self._offence(loop.cursor, f"loop over a temporary `{_text(c)}` that owns Python objects suspends")

    def _check_full_expression(self, node):
        if self._suspends_within(node.first, node.last):
            self._check_temporaries(node)

    def _check_temporaries(self, node):
        """Owned objects made in a suspension's statement before it: they live until the statement ends."""
        if node.suspends:
            # The awaited road or nested body itself is the suspension's business; not what it is made from.
            for part in _unwrapped_node(node.children[0]).children:
                self._check_temporaries(part)
            return
        c = node.cursor
        if not self._suspends_within(node.first, node.last) and _makes_object(c) and owns(c.type):
            self._offence(c, f"temporary `{_text(c)}` ({_shown(c.type)}) is made before the statement's "
                             "suspension and lives across it: make it a Held local first")
            return
        if c.kind != K.LAMBDA_EXPR:
            for child in node.children:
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


def _unwrapped_node(node):
    while node.cursor.kind == K.UNEXPOSED_EXPR and len(node.children) == 1:
        node = node.children[0]
    return node


def _makes_object(expression):
    """Whether the expression makes a new object (a call returning by value, a construction, a closure)."""
    if expression.kind == K.CALL_EXPR:
        callee = expression.referenced
        return callee is None or callee.kind == K.CONSTRUCTOR or callee.result_type.get_canonical().kind not in (
            T.LVALUEREFERENCE, T.RVALUEREFERENCE)
    return expression.kind in (K.CXX_FUNCTIONAL_CAST_EXPR, K.INIT_LIST_EXPR, K.LAMBDA_EXPR)


def qualified_name(declaration):
    """A declaration's name with its scopes', inline namespaces left out."""
    parts = []
    while declaration is not None and declaration.kind != K.TRANSLATION_UNIT:
        if declaration.kind != K.LINKAGE_SPEC and (
                declaration.kind != K.NAMESPACE or not cindex.conf.lib.clang_Cursor_isInlineNamespace(declaration)):
            parts.append(declaration.spelling)
        declaration = declaration.semantic_parent
    return "::".join(reversed(parts))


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
