"""Values as the lakehouse keeps them: no code of a value's own ever runs on what is kept.

Plain data is kept as it is: texts, numbers, booleans and None (nothing can change them), and new mappings (keyed
by such atoms) and lists of kept values. Any other value is kept as a ``Recipe``: the steps by which
``copy.deepcopy`` would make a copy of it (the callable, its arguments, the state and the items of the value's
reduction), recorded from a deep copy of the value given, so that its copy hooks run on the caller's object and
never on a kept one. Every read makes a new copy from the steps: a value's ``__eq__``, ``__hash__``,
``__setstate__`` or a validator only ever see a copy, and what they do to it changes nothing kept. What
``copy.deepcopy`` shares (classes, functions, enumeration members, a value whose copy is itself) is kept shared.
"""
from __future__ import annotations

import copy
import copyreg
import types
import weakref
from typing import Any

ATOMS = frozenset({str, int, float, bool, type(None)})
# What copy.deepcopy shares instead of copying.
_SHARED = frozenset({type(None), type(Ellipsis), type(NotImplemented), int, float, bool, complex, bytes, str,
                     types.CodeType, range, types.BuiltinFunctionType, types.FunctionType, weakref.ref, property})


class Recipe:
    """How to make a copy of a kept value: ``build(*args)``, then its state set and its items added."""

    __slots__ = ("build", "args", "state", "items", "pairs")

    def __init__(self, build: Any) -> None:
        self.build, self.args, self.state, self.items, self.pairs = build, [], None, None, None

    def made(self, built: dict[int, Any] | None = None) -> Any:
        """A new copy (`built` holds what this read made already, for values reached twice)."""
        if built is None:
            built = {}
        if id(self) in built:
            return built[id(self)]
        value = self.build(*[_made(argument, built) for argument in self.args])
        built[id(self)] = value
        if self.state is not None:
            _set_state(value, _made(self.state, built))
        for item in self.items or ():
            value.append(_made(item, built))
        for key, item in self.pairs or ():
            value[_made(key, built)] = _made(item, built)
        return value

    # A copy of the lakehouse (copy.deepcopy of its state) shares what is kept, which nothing changes.
    def __deepcopy__(self, memo: dict) -> Recipe:
        return self

    def __copy__(self) -> Recipe:
        return self

    # Compared and hashed as the value it makes, through a copy: a row's key kept this way is found as given.
    def __eq__(self, other: Any) -> Any:
        return other is self or self.made() == (other.made() if type(other) is Recipe else other)

    def __ne__(self, other: Any) -> Any:
        return not self == other

    def __hash__(self) -> int:
        return hash(self.made())

    def __repr__(self) -> str:
        return f"kept({self.made()!r})"


def kept(value: Any) -> Any:
    """The kept form of `value`, which stays the caller's."""
    kind = type(value)
    if kind in ATOMS:
        return value
    if kind is dict:
        made = {key: item if type(item) in ATOMS else kept(item) for key, item in value.items()}
        return made if ATOMS.issuperset(map(type, made)) else _recipe_of(value)
    if kind is list:
        return [item if type(item) in ATOMS else kept(item) for item in value]
    return _recipe_of(value)


def kept_row(mapping: dict) -> dict:
    """The kept form of a row: a new mapping whose keys that are not atoms are kept as recipes too."""
    return {key if type(key) in ATOMS else _recipe_of(key): item if type(item) in ATOMS else kept(item)
            for key, item in mapping.items()}


def copy_of(value: Any) -> Any:
    """A new copy of a kept value (an atom, or a value kept shared, is itself)."""
    kind = type(value)
    if kind in ATOMS:
        return value
    if kind is dict:
        return {key: item if type(item) in ATOMS else copy_of(item) for key, item in value.items()}
    if kind is list:
        return [item if type(item) in ATOMS else copy_of(item) for item in value]
    if kind is Recipe:
        return value.made()
    return value


def row_copy_of(row: dict) -> dict:
    """A new copy of a kept row (see `kept_row`)."""
    return {key if type(key) is not Recipe else key.made(): item if type(item) in ATOMS else copy_of(item)
            for key, item in row.items()}


def _made(value: Any, built: dict[int, Any]) -> Any:
    return value.made(built) if type(value) is Recipe else value


def _recipe_of(value: Any) -> Any:
    made = copy.deepcopy(value)
    return value if made is value else _recorded(made, {}, copied=True)


def _recorded(value: Any, recorded: dict[int, tuple[Any, Any]], copied: bool = False) -> Any:
    """The recipe of `value`, a private copy (`recorded` holds by id what was recorded already, and keeps it
    alive so that no id is reused meanwhile); `copied`: deepcopy is known to copy it."""
    kind = type(value)
    if kind in _SHARED or issubclass(kind, type):
        return value
    if id(value) in recorded:
        return recorded[id(value)][1]
    if kind is tuple:
        items = [_recorded(item, recorded) for item in value]
        if all(made is item for made, item in zip(items, value)):
            return value
        if id(value) in recorded:  # recorded meanwhile, through a cycle among its items
            return recorded[id(value)][1]
        recipe = Recipe(_tuple)
        recipe.args = items
    elif kind is list:
        recipe = _record(value, Recipe(list), recorded)
        recipe.items = [_recorded(item, recorded) for item in value]
    elif kind is dict:
        recipe = _record(value, Recipe(dict), recorded)
        recipe.pairs = [(_recorded(key, recorded), _recorded(item, recorded)) for key, item in value.items()]
    elif not copied and getattr(value, "__deepcopy__", None) is not None and copy.deepcopy(value) is value:
        return value
    else:
        reduction = _reduction(value)
        if isinstance(reduction, str):  # a global, which deepcopy shares
            return value
        build, args, state, items, pairs = (tuple(reduction) + (None,) * 4)[:5]
        recipe = _record(value, Recipe(build), recorded)
        recipe.args = [_recorded(argument, recorded) for argument in args]
        recipe.state = None if state is None else _recorded(state, recorded)
        recipe.items = None if items is None else [_recorded(item, recorded) for item in items]
        recipe.pairs = None if pairs is None else [(_recorded(key, recorded), _recorded(item, recorded))
                                                   for key, item in pairs]
    return _record(value, recipe, recorded)


def _record(value: Any, recipe: Recipe, recorded: dict[int, tuple[Any, Any]]) -> Recipe:
    recorded[id(value)] = (value, recipe)
    return recipe


def _reduction(value: Any) -> Any:
    """The reduction that copy.deepcopy takes of a value, looked up as it looks it up."""
    reductor = copyreg.dispatch_table.get(type(value))
    if reductor is not None:
        return reductor(value)
    reductor = getattr(value, "__reduce_ex__", None)
    if reductor is not None:
        return reductor(4)
    reductor = getattr(value, "__reduce__", None)
    if reductor is not None:
        return reductor()
    raise copy.Error(f"un(deep)copyable object of type {type(value)}")


def _tuple(*items: Any) -> tuple:
    return items


def _set_state(value: Any, state: Any) -> None:
    """Set a made value's state as copy.deepcopy sets it."""
    if hasattr(value, "__setstate__"):
        value.__setstate__(state)
        return
    slots = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slots = state
    if state is not None:
        value.__dict__.update(state)
    for name, item in (slots or {}).items():
        setattr(value, name, item)
