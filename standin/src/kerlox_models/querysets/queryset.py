"""Query managers and query sets of model classes.

``Model.objects.using(alias).filter(**lookups).order_by(*fields).execute()``
returns the live (newest, not deleted) objects; ``get(**lookups)`` returns one.
Lookups: ``field``, ``field__<lookup>`` with lookup in eq/exact, neq, gt, gte,
lt, lte, in, not_in, isnull, contains, icontains, startswith, endswith; nested
paths with ``__`` (``_metadata__updated_at``); ``_address__object_id`` and
``_address__object_version`` (``Versions.LATEST`` or a concrete version).
"""
from __future__ import annotations

from typing import Any

import kerlox_glue as glue
from kerlox_data.connections.constants import PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.lakehouse import is_latest_marker
from kerlox_data.services.table_schema_manager import live_conditions
from kerlox_models.querysets.executor import arun_query, run_query

LOOKUPS = {
    "eq": glue.FieldLookup.EQ, "exact": glue.FieldLookup.EQ, "neq": glue.FieldLookup.NEQ,
    "gt": glue.FieldLookup.GT, "gte": glue.FieldLookup.GTE, "lt": glue.FieldLookup.LT,
    "lte": glue.FieldLookup.LTE, "in": glue.FieldLookup.IN, "not_in": glue.FieldLookup.NOT_IN,
    "isnull": glue.FieldLookup.ISNULL, "contains": glue.FieldLookup.CONTAINS,
    "icontains": glue.FieldLookup.ICONTAINS, "startswith": glue.FieldLookup.STARTSWITH,
    "endswith": glue.FieldLookup.ENDSWITH,
}


class DoesNotExist(LookupError):
    """No object matched a ``get``."""


class MultipleObjectsReturned(LookupError):
    """More than one object matched a ``get``."""


class QuerySet:
    def __init__(self, model: Any, using: str | None = None) -> None:
        self.model = model
        self._using = using
        self._conditions: list[Any] = []
        self._ordering: list[str] = []
        self._version: Any = None  # None: live objects; else a concrete object version
        self._single = False
        self._limit: int | None = None

    def _clone(self) -> "QuerySet":
        clone = QuerySet(self.model, self._using)
        clone._conditions = list(self._conditions)
        clone._ordering = list(self._ordering)
        clone._version, clone._single, clone._limit = self._version, self._single, self._limit
        return clone

    # -- building ---------------------------------------------------------------
    def using(self, alias: str | None) -> "QuerySet":
        clone = self._clone()
        clone._using = alias
        return clone

    def all(self) -> "QuerySet":
        return self._clone()

    def _lookup_conditions(self, lookups: dict[str, Any], clone: "QuerySet") -> list[Any]:
        conditions = []
        for key, value in lookups.items():
            parts = key.split("__")
            lookup = glue.FieldLookup.EQ
            if len(parts) > 1 and parts[-1] in LOOKUPS:
                lookup = LOOKUPS[parts.pop()]
            if parts[0] == "_address":
                if parts[1:] == ["object_id"]:
                    parts = [PRIMARY_PARTITION_KEY]
                elif parts[1:] == ["object_version"]:
                    if lookup is glue.FieldLookup.EQ and is_latest_marker(value):
                        continue  # live objects are the default
                    clone._version = value
                    parts = [SECONDARY_PARTITION_KEY]
                elif parts[1:] == ["class_name"]:
                    if value != clone.model.table_name():
                        raise ValueError(f"{clone.model.__name__} objects have class name "
                                         f"{clone.model.table_name()!r}, not {value!r}")
                    continue
                else:
                    raise ValueError(f"Unknown address lookup {key!r}")
            conditions.append(glue.Condition(field="__".join(parts), lookup=lookup, value=glue.Value(value)))
        return conditions

    def filter(self, **lookups: Any) -> "QuerySet":
        clone = self._clone()
        clone._conditions.extend(self._lookup_conditions(lookups, clone))
        return clone

    def exclude(self, **lookups: Any) -> "QuerySet":
        clone = self._clone()
        members = self._lookup_conditions(lookups, clone)
        if members:
            clone._conditions.append(glue.Conditions(*members, negated=True))
        return clone

    def order_by(self, *fields: str) -> "QuerySet":
        clone = self._clone()
        clone._ordering = list(fields)
        return clone

    def get(self, **lookups: Any) -> "QuerySet":
        clone = self.filter(**lookups)
        clone._single = True
        return clone

    def statement(self) -> glue.QueryStatement:
        if self._version is None:
            where = live_conditions(*self._conditions)
        else:
            where = glue.Conditions(*self._conditions) if self._conditions else None
        return glue.QueryStatement(table=glue.SchemaReference(name=self.model.table_name(),
                                                              version=glue.Version.LATEST),
                                   where=where, order_by=list(self._ordering), limit=self._limit)

    # -- execution --------------------------------------------------------------
    def _build(self, rows: list[dict[str, Any]]) -> Any:
        instances = [self.model._from_row(row, using=self._using) for row in rows]
        if not self._single:
            return instances
        if not instances:
            raise DoesNotExist(f"{self.model.__name__} matching query does not exist")
        if len(instances) > 1:
            raise MultipleObjectsReturned(f"get() returned {len(instances)} {self.model.__name__} objects")
        return instances[0]

    def execute(self) -> Any:
        return self._build(run_query(self.statement()))

    async def aexecute(self) -> Any:
        return self._build(await arun_query(self.statement()))

    def first(self) -> Any:
        clone = self._clone()
        clone._limit = 1
        found = clone.execute()
        return found[0] if found else None


class QueryManager(QuerySet):
    """The ``objects`` manager of a model class."""


class QueryManagerDescriptor:
    def __get__(self, instance: Any, owner: Any) -> QueryManager:
        return QueryManager(owner)
