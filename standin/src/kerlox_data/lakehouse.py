"""The in-memory lakehouse behind every data-layer service.

Model
-----
* A *table* (one per class name) is an append-only list of *versions*. A
  version is ``(object_id, values, metadata)``: ``values`` holds the column
  values, ``metadata`` the version's metadata mapping (the JSON form of
  ``kerlox_utils`` ``Metadata``).
* Writing a version of an object (insert, update or delete) makes it the
  newest version of that object: the previous newest version gets its
  ``next_version`` set, the new one has ``next_version`` None. The lakehouse
  stamps ``object_id``, ``object_version``, ``prior_version``,
  ``next_version``, ``class_name``, ``class_version``, ``created_at``,
  ``updated_at`` and ``is_deleted``; nothing is ever removed (a deletion is a
  new version with ``is_deleted`` true).
* Table schemas are registered per (alias, name, version); a table may be
  written and queried once some schema registered its name.
* The version registry (``last_versions``, ``object_classes``) lives here too,
  so registrations outlive the manager objects that made them.
* A transaction takes a snapshot of the whole state; an error inside it
  restores the snapshot (see ``kerlox_data.transactions``). Each data command
  is atomic on its own as well.

Queries (``kerlox_glue.QueryStatement``) are evaluated here: the row view of a
version is ``{**values, "_metadata": metadata, _object_id, _object_version}``;
a ``FieldReference`` whose table is ``METADATA_TABLE_ALIAS`` reads the metadata
mapping directly.
"""
from __future__ import annotations

import copy
import time
from dataclasses import dataclass, field
from typing import Any, Iterable

import kerlox_glue as glue
from kerlox_data.aliases.using import DEFAULT_DB_ALIAS
from kerlox_data.connections.constants import (
    METADATA_KEY,
    PRIMARY_PARTITION_KEY,
    SECONDARY_PARTITION_KEY,
)
from kerlox_data.connections.historical.data_query_transform import (
    METADATA_TABLE_ALIAS,
    NEXT_VERSION_FIELD,
)
from kerlox_data.errors import CommandError, QueryError, TableNotRegisteredError
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.models.enums import Versions
from kerlox_utils.utils.identifier import get_identifier

_MISSING = object()
LATEST_KEY = "$latest"

# Tables that hold class objects, searched in this order for a class's definition.
CLASS_OBJECT_TABLES = (BaseClasses.CLASS_OBJECT.value, BaseClasses.OBJECT.value)


_ATOMS = (str, int, float, bool, type(None))


def copied(value: Any) -> Any:
    """A deep copy of stored data: new mappings and lists all the way down, texts and numbers shared (as
    ``copy.deepcopy`` shares them); anything else goes through ``copy.deepcopy``."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is dict:
        return {key: copied(item) for key, item in value.items()}
    if kind is list:
        return [copied(item) for item in value]
    return copy.deepcopy(value)


def is_latest_marker(version: Any) -> bool:
    """Both the vocabulary's and the utilities' latest markers mean "latest"."""
    return version is glue.Version.LATEST or version is Versions.LATEST or version in (
        glue.Version.LATEST.value, Versions.LATEST.value)


def version_key(version: Any) -> str | None:
    if is_latest_marker(version):
        return LATEST_KEY
    return None if version is None else str(version)


@dataclass
class StoredVersion:
    object_id: str
    values: dict[str, Any]
    metadata: dict[str, Any]

    @property
    def version(self) -> str:
        return self.metadata["object_version"]

    @property
    def is_latest(self) -> bool:
        return self.metadata.get(NEXT_VERSION_FIELD) in (None, "")

    @property
    def is_deleted(self) -> bool:
        return bool(self.metadata.get("is_deleted"))

    def row_view(self) -> dict[str, Any]:
        row = copied(self.values)
        row[METADATA_KEY] = copied(self.metadata)
        row[PRIMARY_PARTITION_KEY] = self.object_id
        row[SECONDARY_PARTITION_KEY] = self.version
        return row

    def shared_row_view(self) -> dict[str, Any]:
        """The row view sharing the stored data, for reading only (a query's filter)."""
        return {**self.values, METADATA_KEY: self.metadata, PRIMARY_PARTITION_KEY: self.object_id,
                SECONDARY_PARTITION_KEY: self.version}


@dataclass
class Table:
    name: str
    versions: list[StoredVersion] = field(default_factory=list)
    # Each object's versions in table order, kept up with the list: a table only grows, or a failed command takes
    # back what it appended, so it is extended as the list grows and made again when the list shrank or was
    # replaced.
    _by_object: dict[str, list[StoredVersion]] = field(default_factory=dict, repr=False, compare=False)
    _indexed: tuple[list | None, int] = field(default=(None, 0), repr=False, compare=False)

    def of_object(self, object_id: str) -> list[StoredVersion]:
        """The object's versions, oldest first."""
        versions = self.versions
        indexed, count = self._indexed
        if indexed is not versions or count > len(versions):
            self._by_object, count = {}, 0
        for position in range(count, len(versions)):
            self._by_object.setdefault(versions[position].object_id, []).append(versions[position])
        self._indexed = (versions, len(versions))
        return self._by_object.get(object_id, [])

    def newest(self, object_id: str) -> StoredVersion | None:
        versions = self.of_object(object_id)
        return versions[-1] if versions else None

    def live(self, object_id: str) -> StoredVersion | None:
        stored = self.newest(object_id)
        return None if stored is None or stored.is_deleted else stored


@dataclass
class LakehouseState:
    tables: dict[str, Table] = field(default_factory=dict)
    table_schemas: dict[tuple[str, str, str | None], glue.Schema] = field(default_factory=dict)
    last_versions: dict[str, Any] = field(default_factory=dict)
    object_classes: dict[str, Any] = field(default_factory=dict)
    last_timestamp: float = 0.0


class Lakehouse:
    def __init__(self) -> None:
        self.state = LakehouseState()
        self._undo: list | None = None  # inside a data command: how to undo each of its changes

    # -- whole-state operations -------------------------------------------
    def reset(self) -> None:
        self.state = LakehouseState()

    def snapshot(self) -> LakehouseState:
        """The whole state, for a transaction to restore. A stored version's values and the mappings inside its
        metadata are never changed in place once stored (a read copies them), so they are shared; its metadata
        mapping is copied, since a newer version sets its next version there. The registered table schemas,
        which are copies that nothing changes in place, are shared too."""
        state = self.state
        return LakehouseState(
            tables={name: Table(name, [StoredVersion(stored.object_id, stored.values, dict(stored.metadata))
                                       for stored in table.versions])
                    for name, table in state.tables.items()},
            table_schemas=dict(state.table_schemas),
            last_versions=copied(state.last_versions),
            object_classes=copied(state.object_classes),
            last_timestamp=state.last_timestamp,
        )

    def restore(self, snapshot: LakehouseState) -> None:
        self.state = snapshot

    def _tick(self) -> float:
        now = max(time.time(), self.state.last_timestamp + 1e-6)
        self._changing(self.state, "last_timestamp")
        self.state.last_timestamp = now
        return now

    def _changing(self, holder: Any, name: str) -> None:
        """Inside a data command, remember how to put back `holder.name` (or `holder[name]`, or its absence)."""
        if self._undo is None:
            return
        if isinstance(holder, dict):
            if name in holder:
                value = holder[name]
                self._undo.append(lambda: holder.__setitem__(name, value))
            else:
                self._undo.append(lambda: holder.pop(name, None))
        else:
            value = getattr(holder, name)
            self._undo.append(lambda: setattr(holder, name, value))

    # -- registrations --------------------------------------------------------
    def register_table(self, schema: glue.Schema, using: str | None = None) -> None:
        if not isinstance(schema, glue.Schema):
            raise TypeError(f"register_table expects a kerlox_glue.Schema, got {type(schema).__name__}")
        if not isinstance(schema.name, str) or not schema.name:
            raise ValueError("A table schema needs a non-empty text name")
        alias = using or DEFAULT_DB_ALIAS
        key = (alias, schema.name, version_key(schema.version))
        # A registration made again is the most recent one.
        self.state.table_schemas.pop(key, None)
        self.state.table_schemas[key] = copy.deepcopy(schema)
        self.state.tables.setdefault(schema.name, Table(schema.name))

    def is_registered(self, name: str) -> bool:
        return any(key[1] == name for key in self.state.table_schemas)

    def table_schema(self, name: str, version: Any = None, using: str | None = None) -> glue.Schema | None:
        """The schema registered for a table (the most recent registration when
        version or alias are not given)."""
        found = None
        for (alias, table_name, key), schema in self.state.table_schemas.items():
            if table_name != name:
                continue
            if using is not None and alias != using:
                continue
            if version is not None and key != version_key(version):
                continue
            found = schema
        return found

    def _table(self, name: str, error: type[Exception]) -> Table:
        if not self.is_registered(name):
            raise error(f"Table '{name}' is not registered") from TableNotRegisteredError(name)
        self._changing(self.state.tables, name)
        return self.state.tables.setdefault(name, Table(name))

    # -- version registry -----------------------------------------------------
    def latest_class_object(self, object_id: str) -> tuple[str, StoredVersion] | None:
        for holder in CLASS_OBJECT_TABLES:
            table = self.state.tables.get(holder)
            stored = table.live(object_id) if table else None
            if stored is not None:
                return holder, stored
        return None

    def latest_schema_version(self, name: str) -> Any:
        """Latest version of a class (registered last version) or class object
        (newest stored version); None when the name is unknown."""
        if name in self.state.last_versions:
            return self.state.last_versions[name]
        found = self.latest_class_object(name)
        if found is not None:
            return found[1].version
        return self.state.object_classes.get(name)

    # -- queries ----------------------------------------------------------
    def query(self, statement: glue.QueryStatement) -> list[dict[str, Any]]:
        if not isinstance(statement, glue.QueryStatement):
            raise QueryError(f"Expected a QueryStatement, got {type(statement).__name__}")
        reference = statement.table
        table = self._table(reference.name, QueryError)
        wanted_class_version = None if is_latest_marker(reference.version) else reference.version
        selected = []
        for stored in self._candidates(table, statement.where):
            if wanted_class_version is not None and stored.metadata.get("class_version") != wanted_class_version:
                continue
            # Filtered on the stored data, copied only when selected.
            if statement.where is None or self._matches(statement.where, stored.shared_row_view(), stored,
                                                        reference.name):
                selected.append((stored.row_view(), stored))
        for order in reversed(list(statement.order_by or [])):
            descending, getter = self._order_key(order, reference.name)
            selected.sort(key=lambda item: _sort_key(getter(item[0], item[1])), reverse=descending)
        rows = [row for row, _ in selected]
        start = statement.offset or 0
        end = None if statement.limit is None else start + statement.limit
        return rows[start:end]

    @staticmethod
    def _candidates(table: Table, where: Any) -> list[StoredVersion]:
        """The versions a query's filter may select, in table order: those of one object when the filter starts
        by asking for it (a conjunction whose first member is `<object id> == "<text>"`, which alone decides, and
        without error, for every other row), else every version."""
        if isinstance(where, glue.Conditions) and where.connector == glue.FilterConnector.AND and not where.negated \
                and where.members and isinstance(where.members[0], glue.Condition):
            first = where.members[0]
            expected = first.value.value if isinstance(first.value, glue.Value) else first.value
            if type(first.field) is str and first.field == PRIMARY_PARTITION_KEY and type(expected) is str \
                    and first.lookup in (glue.FieldLookup.EQ, glue.FieldLookup.EQ.value):
                return table.of_object(expected)
        return table.versions

    def _resolve(self, target: Any, row: dict, stored: StoredVersion, table_name: str) -> Any:
        if isinstance(target, str):
            path, source = target.split("__"), row
        elif isinstance(target, glue.Field):
            path, source = target.path(), row
        elif isinstance(target, glue.FieldReference):
            path = target.field.path() if isinstance(target.field, glue.Field) else str(target.field).split("__")
            if target.table_name == METADATA_TABLE_ALIAS:
                source = stored.metadata
            elif target.table_name in (None, table_name):
                source = row
            else:
                raise QueryError(f"Unknown table '{target.table_name}' in a field reference")
        else:
            raise QueryError(f"Cannot resolve a field from {type(target).__name__}")
        value: Any = source
        for name in path:
            if isinstance(value, dict) and name in value:
                value = value[name]
            else:
                return _MISSING
        return value

    def _matches(self, node: Any, row: dict, stored: StoredVersion, table_name: str) -> bool:
        if isinstance(node, glue.Conditions):
            results = (self._matches(member, row, stored, table_name) for member in node.members)
            if node.connector == glue.FilterConnector.OR:
                outcome = any(results)
            elif node.connector == glue.FilterConnector.AND:
                outcome = all(results)
            else:
                raise QueryError(f"Unknown connector {node.connector!r}")
            return not outcome if node.negated else outcome
        if isinstance(node, glue.Condition):
            actual = self._resolve(node.field, row, stored, table_name)
            expected = node.value.value if isinstance(node.value, glue.Value) else node.value
            return _compare(actual, node.lookup, expected)
        raise QueryError(f"Unsupported where clause member: {type(node).__name__}")

    def _order_key(self, order: Any, table_name: str):
        if isinstance(order, str):
            descending = order.startswith("-")
            target: Any = order.lstrip("-")
        elif isinstance(order, glue.OrderBy):
            descending, target = order.descending, order.field
        else:
            raise QueryError(f"Unsupported ordering: {order!r}")
        return descending, lambda row, stored: self._resolve(target, row, stored, table_name)

    # -- data commands ------------------------------------------------------
    def apply(self, command: glue.DataCommand) -> list[dict[str, Any]]:
        """Apply all mutations of a command atomically; returns the saved records."""
        if not isinstance(command, glue.DataCommand):
            raise CommandError(f"Expected a DataCommand, got {type(command).__name__}")
        # What the command changes is undone when it fails, newest first (see _write).
        self._undo = []
        try:
            saved = []
            for mutation in command.mutations:
                saved.extend(self._apply_mutation(mutation, command))
            return saved
        except BaseException:
            for undo in reversed(self._undo):
                undo()
            raise
        finally:
            self._undo = None

    def _apply_mutation(self, mutation: Any, command: glue.DataCommand) -> list[dict[str, Any]]:
        if isinstance(mutation, glue.InsertData):
            items = mutation.data
            if not isinstance(items, (list, tuple)):
                raise CommandError("InsertData.data must be a list of Data records")
            return [self._write(mutation.schema, _mapping_of(item), command, must_exist=False)
                    for item in items]
        if isinstance(mutation, glue.UpdateData):
            return [self._write(mutation.schema, _mapping_of(mutation.data), command, must_exist=True)]
        if isinstance(mutation, glue.DeleteData):
            table = self._table(mutation.schema.name, CommandError)
            current = table.live(mutation.object_id)
            if current is None:
                raise CommandError(f"Object '{mutation.object_id}' of '{table.name}' does not exist")
            data = copy.deepcopy(current.values)
            data[METADATA_KEY] = {"is_deleted": True, "prior_version": current.version,
                                  "class_schema_reference": current.metadata.get("class_schema_reference"),
                                  "class_meta_schema_reference": current.metadata.get("class_meta_schema_reference")}
            data[PRIMARY_PARTITION_KEY] = mutation.object_id
            return [self._write(mutation.schema, data, command, must_exist=True)]
        raise CommandError(f"Unsupported mutation: {type(mutation).__name__}")

    def _write(self, reference: glue.SchemaReference, mapping: dict[str, Any],
               command: glue.DataCommand, *, must_exist: bool) -> dict[str, Any]:
        table = self._table(reference.name, CommandError)
        values = copy.deepcopy(mapping)
        metadata = values.pop(METADATA_KEY, None)
        if metadata is None:
            metadata = {}
        elif not isinstance(metadata, dict):
            raise CommandError(f"Row metadata must be a mapping, got {type(metadata).__name__}")
        object_id = values.pop(PRIMARY_PARTITION_KEY, None) or metadata.get("object_id") or get_identifier()
        if not isinstance(object_id, str):
            raise CommandError(f"Object id must be text, got {type(object_id).__name__}")
        requested_version = values.pop(SECONDARY_PARTITION_KEY, None)
        previous = table.newest(object_id)
        if must_exist and previous is None:
            raise CommandError(f"Object '{object_id}' of '{table.name}' does not exist")
        if isinstance(requested_version, str) and requested_version and not is_latest_marker(requested_version):
            new_version = requested_version
            if any(v.object_id == object_id and v.version == new_version for v in table.versions):
                raise CommandError(f"Version '{new_version}' of object '{object_id}' already exists")
        else:
            new_version = get_identifier()
        self._validate(table.name, values)

        # Metadata carried over from a stored version is a template: the chain is re-stamped.
        carried_over = any(v.object_id == object_id and v.version == metadata.get("object_version")
                           for v in table.versions)
        prior = metadata.get("prior_version")
        if carried_over or not prior:
            prior = previous.version if previous is not None else None
        now = self._tick()
        class_version = (self.latest_schema_version(table.name) if is_latest_marker(reference.version)
                         else reference.version)
        metadata.update(
            object_id=object_id, object_version=new_version, prior_version=prior,
            next_version=None, class_name=table.name, class_version=class_version,
            created_at=(previous.metadata.get("created_at") if previous is not None else now),
            updated_at=now, is_deleted=bool(metadata.get("is_deleted") or False),
            transaction_id=command.transaction_id, root_transaction_id=command.root_transaction_id,
        )
        if not metadata.get("class_schema_reference"):
            metadata["class_schema_reference"] = self._class_reference(table.name)
        if table.name == BaseClasses.CLASS_OBJECT_META.value:
            metadata["class_meta_schema_reference"] = self._reference_to(BaseClasses.CLASS_OBJECT.value, object_id)
        elif "class_meta_schema_reference" not in metadata:
            metadata["class_meta_schema_reference"] = self._reference_to(
                BaseClasses.CLASS_OBJECT_META.value, table.name)
        metadata.setdefault("transaction", None)
        if previous is not None:
            self._changing(previous.metadata, NEXT_VERSION_FIELD)
            previous.metadata[NEXT_VERSION_FIELD] = new_version
        stored = StoredVersion(object_id=object_id, values=values, metadata=metadata)
        table.versions.append(stored)
        if self._undo is not None:
            self._undo.append(table.versions.pop)
        return stored.row_view()

    def _validate(self, table_name: str, values: dict[str, Any]) -> None:
        schema = self.table_schema(table_name)
        if schema is None:
            return
        keys = (PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY)
        for column in schema.properties:
            if column.name in keys:
                continue
            value = values.get(column.name)
            if value is None:
                if column.required:
                    raise CommandError(f"Column '{column.name}' of '{table_name}' is required")
                continue
            expected = column.type
            if isinstance(expected, type) and expected is not object:
                ok = isinstance(value, expected) and not (expected in (int, float) and isinstance(value, bool))
                if expected is float and isinstance(value, int) and not isinstance(value, bool):
                    ok = True
                if not ok:
                    raise CommandError(f"Column '{column.name}' of '{table_name}' expects "
                                       f"{expected.__name__}, got {type(value).__name__}")

    def _reference_to(self, holder: str, object_id: str) -> dict[str, Any] | None:
        table = self.state.tables.get(holder)
        stored = table.live(object_id) if table else None
        if stored is None:
            return None
        return {"ref": {"kind": "resource", "class_name": holder,
                        "class_version": stored.metadata.get("class_version"),
                        "object_id": object_id, "object_version": stored.version}}

    def _class_reference(self, table_name: str) -> dict[str, Any] | None:
        for holder in CLASS_OBJECT_TABLES:
            reference = self._reference_to(holder, table_name)
            if reference is not None:
                return reference
        return None


def _mapping_of(item: Any) -> dict[str, Any]:
    if isinstance(item, glue.Data):
        item = item.data
    if not isinstance(item, dict):
        raise CommandError(f"Row data must be a mapping, got {type(item).__name__}")
    return item


def _sort_key(value: Any) -> tuple:
    if value is _MISSING or value is None:
        return (0, 0)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (1, value)
    return (2, str(value))


def _compare(actual: Any, lookup: Any, expected: Any) -> bool:
    if actual is _MISSING:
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


def iter_rows(rows: Iterable[dict[str, Any]]) -> list[glue.Data]:
    return [glue.Data(data=row) for row in rows]


LAKEHOUSE = Lakehouse()


def reset_lakehouse() -> None:
    """Forget every table, row, registration and version (for tests and demos)."""
    LAKEHOUSE.reset()
