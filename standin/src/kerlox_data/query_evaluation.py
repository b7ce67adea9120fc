"""Filters and orderings of lakehouse queries (``kerlox_glue.QueryStatement``), evaluated on one version at a time.

A filter reads a version's row view, ``{**values, "_metadata": metadata, _object_id, _object_version}``; a
``FieldReference`` whose table is ``METADATA_TABLE_ALIAS`` reads the metadata mapping directly. The row and the
metadata may be the kept data itself: what a filter compares (and so hands to a value's own ``__eq__``) is a copy
of the value found (``kerlox_data.keeping``).
"""
from __future__ import annotations

from typing import Any, Callable

import kerlox_glue as glue
from kerlox_data.connections.historical.data_query_transform import METADATA_TABLE_ALIAS
from kerlox_data.errors import QueryError
from kerlox_data.keeping import Recipe, copy_of

MISSING = object()


def resolve(target: Any, row: dict, metadata: dict, table_name: str) -> Any:
    """A copy of the value that `target` names in the row (or the metadata), or MISSING."""
    if isinstance(target, str):
        path, source = target.split("__"), row
    elif isinstance(target, glue.Field):
        path, source = target.path(), row
    elif isinstance(target, glue.FieldReference):
        path = target.field.path() if isinstance(target.field, glue.Field) else str(target.field).split("__")
        if target.table_name == METADATA_TABLE_ALIAS:
            source = metadata
        elif target.table_name in (None, table_name):
            source = row
        else:
            raise QueryError(f"Unknown table '{target.table_name}' in a field reference")
    else:
        raise QueryError(f"Cannot resolve a field from {type(target).__name__}")
    value: Any = source
    for name in path:
        if type(value) is Recipe:
            value = value.made()
        if isinstance(value, dict) and name in value:
            value = value[name]
        else:
            return MISSING
    return copy_of(value)


def matches(node: Any, row: dict, metadata: dict, table_name: str) -> bool:
    if isinstance(node, glue.Conditions):
        results = (matches(member, row, metadata, table_name) for member in node.members)
        if node.connector == glue.FilterConnector.OR:
            outcome = any(results)
        elif node.connector == glue.FilterConnector.AND:
            outcome = all(results)
        else:
            raise QueryError(f"Unknown connector {node.connector!r}")
        return not outcome if node.negated else outcome
    if isinstance(node, glue.Condition):
        actual = resolve(node.field, row, metadata, table_name)
        expected = node.value.value if isinstance(node.value, glue.Value) else node.value
        return compare(actual, node.lookup, expected)
    raise QueryError(f"Unsupported where clause member: {type(node).__name__}")


def order_key(order: Any, table_name: str) -> tuple[bool, Callable[[dict, dict], Any]]:
    """Whether the order descends, and the value it orders a (row, metadata) by."""
    if isinstance(order, str):
        descending = order.startswith("-")
        target: Any = order.lstrip("-")
    elif isinstance(order, glue.OrderBy):
        descending, target = order.descending, order.field
    else:
        raise QueryError(f"Unsupported ordering: {order!r}")
    return descending, lambda row, metadata: resolve(target, row, metadata, table_name)


def sort_key(value: Any) -> tuple:
    if value is MISSING or value is None:
        return (0, 0)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (1, value)
    return (2, str(value))


def compare(actual: Any, lookup: Any, expected: Any) -> bool:
    if actual is MISSING:
        actual = None
    lookup = glue.FieldLookup(lookup)
    if lookup is glue.FieldLookup.ISNULL:
        return (actual is None) == bool(expected)
    if lookup is glue.FieldLookup.EQ:
        return actual == expected
    if lookup is glue.FieldLookup.NEQ:
        return actual != expected
    if lookup in (glue.FieldLookup.IN, glue.FieldLookup.NOT_IN):
        if not isinstance(expected, (list, tuple, set, frozenset)):
            raise QueryError(f"Lookup {lookup.value} needs a list, got {type(expected).__name__}")
        return (actual in expected) == (lookup is glue.FieldLookup.IN)
    if actual is None:
        return False
    try:
        if lookup is glue.FieldLookup.GT:
            return actual > expected
        if lookup is glue.FieldLookup.GTE:
            return actual >= expected
        if lookup is glue.FieldLookup.LT:
            return actual < expected
        if lookup is glue.FieldLookup.LTE:
            return actual <= expected
        if lookup is glue.FieldLookup.CONTAINS:
            return expected in actual
        if lookup is glue.FieldLookup.ICONTAINS:
            return str(expected).lower() in str(actual).lower()
        if lookup is glue.FieldLookup.STARTSWITH:
            return str(actual).startswith(str(expected))
        if lookup is glue.FieldLookup.ENDSWITH:
            return str(actual).endswith(str(expected))
    except TypeError as error:
        raise QueryError(f"Cannot apply {lookup.value} to {actual!r} and {expected!r}") from error
    raise QueryError(f"Unsupported lookup {lookup!r}")
