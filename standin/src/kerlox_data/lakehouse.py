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
  restores the snapshot (see ``kerlox_data.transactions``).

Promises
--------
* A data command is all or nothing, whatever stops it: an error, an interrupt
  between any two bytecodes, a command started inside it (from a value's own
  code; undone with it, and the outer command fails with its own error), or
  another thread (one lakehouse runs one call at a time). See
  ``kerlox_data.one_at_a_time``.
* A read changes nothing, interrupted or not.
* Stored values are kept as ``kerlox_data.keeping`` keeps them: a value's own
  code only ever sees copies, so what a query compares or returns cannot
  change what is stored, nor the snapshots that share it.
* An object's versions are found by equality of ids, as a scan finds them.

Queries (``kerlox_glue.QueryStatement``) are evaluated here, their filters and
orderings by ``kerlox_data.query_evaluation``.
"""
from __future__ import annotations

import copy
import functools
import threading
import time
from typing import Any, Iterable, Sequence

import kerlox_glue as glue
from kerlox_data.aliases.using import DEFAULT_DB_ALIAS
from kerlox_data.connections.constants import (
    METADATA_KEY,
    PRIMARY_PARTITION_KEY,
    SECONDARY_PARTITION_KEY,
)
from kerlox_data.connections.historical.data_query_transform import NEXT_VERSION_FIELD
from kerlox_data.errors import CommandError, QueryError, TableNotRegisteredError
from kerlox_data.keeping import ATOMS, copy_of, kept, kept_row
from kerlox_data.one_at_a_time import (
    at_once,
    one_at_a_time,
    putting_back_attribute,
    putting_back_item,
    roll_back,
    running,
    truncating,
)
from kerlox_data.query_evaluation import matches, order_key, sort_key
from kerlox_data.tables import LakehouseState, StoredVersion, Table  # noqa: F401 (StoredVersion: for callers)
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.models.enums import Versions
from kerlox_utils.utils.identifier import get_identifier

LATEST_KEY = "$latest"

# Tables that hold class objects, searched in this order for a class's definition.
CLASS_OBJECT_TABLES = (BaseClasses.CLASS_OBJECT.value, BaseClasses.OBJECT.value)


def is_latest_marker(version: Any) -> bool:
    """Both the vocabulary's and the utilities' latest markers mean "latest"."""
    return version is glue.Version.LATEST or version is Versions.LATEST or version in (
        glue.Version.LATEST.value, Versions.LATEST.value)


def version_key(version: Any) -> str | None:
    if is_latest_marker(version):
        return LATEST_KEY
    return None if version is None else str(version)


class Lakehouse:
    def __init__(self) -> None:
        self.state = LakehouseState()
        self._lock = threading.RLock()
        # Inside a data command: the undo entries of its changes (and of the commands started inside it), oldest
        # first. Left set when an interrupt struck after a command ended, which the next command finds out.
        self._undo: list | None = None

    def _log(self, entry: functools.partial) -> None:
        """Record how to undo a change about to be made, when a data command runs."""
        log = self._undo
        if log is not None:
            log.append(entry)

    # -- whole-state operations -------------------------------------------
    @one_at_a_time
    def reset(self) -> None:
        self._log(putting_back_attribute(self, "state"))
        self.state = LakehouseState()

    @one_at_a_time
    def snapshot(self) -> LakehouseState:
        """The whole state, for a transaction to restore. Kept values are never changed once stored, so they are
        shared; a version's metadata mapping is copied, since a newer version sets its next version there. The
        registered table schemas, which are copies that nothing changes in place, are shared too."""
        state = self.state
        return LakehouseState(
            tables={name: Table(name, [StoredVersion(stored.object_id, stored.values, dict(stored.metadata))
                                       for stored in table.versions])
                    for name, table in state.tables.items()},
            table_schemas=dict(state.table_schemas),
            last_versions=dict(state.last_versions),
            object_classes=dict(state.object_classes),
            last_timestamp=state.last_timestamp,
        )

    @one_at_a_time
    def restore(self, snapshot: LakehouseState) -> None:
        self._log(putting_back_attribute(self, "state"))
        self.state = snapshot

    def _tick(self) -> float:
        state = self.state
        now = max(time.time(), state.last_timestamp + 1e-6)
        self._log(putting_back_attribute(state, "last_timestamp"))
        state.last_timestamp = now
        return now

    # -- registrations --------------------------------------------------------
    @one_at_a_time
    def register_table(self, schema: glue.Schema, using: str | None = None) -> None:
        if not isinstance(schema, glue.Schema):
            raise TypeError(f"register_table expects a kerlox_glue.Schema, got {type(schema).__name__}")
        if not isinstance(schema.name, str) or not schema.name:
            raise ValueError("A table schema needs a non-empty text name")
        alias = using or DEFAULT_DB_ALIAS
        key = (alias, schema.name, version_key(schema.version))
        registered = copy.deepcopy(schema)
        state = self.state
        schemas = state.table_schemas
        if key in schemas:
            # A registration made again is the most recent one: the key moved last.
            if self._undo is not None:
                self._log(functools.partial(setattr, state, "table_schemas", dict(schemas)))
            at_once((functools.partial(dict.pop, schemas, key), functools.partial(dict.__setitem__, schemas, key,
                                                                                  registered)))
        else:
            self._log(putting_back_item(schemas, key))
            schemas[key] = registered
        if schema.name not in state.tables:
            self._log(putting_back_item(state.tables, schema.name))
            state.tables[schema.name] = Table(schema.name)

    @one_at_a_time
    def is_registered(self, name: str) -> bool:
        return self._is_registered(name)

    def _is_registered(self, name: str) -> bool:
        return any(key[1] == name for key in self.state.table_schemas)

    @one_at_a_time
    def table_schema(self, name: str, version: Any = None, using: str | None = None) -> glue.Schema | None:
        """The schema registered for a table (the most recent registration when
        version or alias are not given)."""
        return self._table_schema(name, version, using)

    def _table_schema(self, name: str, version: Any = None, using: str | None = None) -> glue.Schema | None:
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
        """The registered table a command writes to (made if a registration did not make it)."""
        if not self._is_registered(name):
            raise error(f"Table '{name}' is not registered") from TableNotRegisteredError(name)
        tables = self.state.tables
        table = tables.get(name)
        if table is None:
            table = Table(name)
            self._log(putting_back_item(tables, name))
            tables[name] = table
        return table

    def _readable_table(self, name: str) -> Table:
        """The registered table a query reads (an empty one, not stored, if a registration did not make it)."""
        if not self._is_registered(name):
            raise QueryError(f"Table '{name}' is not registered") from TableNotRegisteredError(name)
        return self.state.tables.get(name) or Table(name)

    # -- version registry -----------------------------------------------------
    @one_at_a_time
    def register_last_version(self, name: str, version: Any) -> None:
        version = kept(version)
        self._log(putting_back_item(self.state.last_versions, name))
        self.state.last_versions[name] = version

    @one_at_a_time
    def register_object_class(self, object_id: str, version: Any) -> None:
        version = kept(version)
        self._log(putting_back_item(self.state.object_classes, object_id))
        self.state.object_classes[object_id] = version

    @one_at_a_time
    def registered_last_versions(self) -> dict[str, Any]:
        return {name: copy_of(version) for name, version in self.state.last_versions.items()}

    def latest_class_object(self, object_id: str) -> tuple[str, StoredVersion] | None:
        for holder in CLASS_OBJECT_TABLES:
            table = self.state.tables.get(holder)
            stored = table.live(object_id) if table else None
            if stored is not None:
                return holder, stored
        return None

    @one_at_a_time
    def latest_schema_version(self, name: str) -> Any:
        """Latest version of a class (registered last version) or class object
        (newest stored version); None when the name is unknown."""
        return copy_of(self._latest_schema_version(name))

    def _latest_schema_version(self, name: str) -> Any:
        """What `latest_schema_version` copies, as kept."""
        if name in self.state.last_versions:
            return self.state.last_versions[name]
        found = self.latest_class_object(name)
        if found is not None:
            return found[1].version
        return self.state.object_classes.get(name)

    # -- queries ----------------------------------------------------------
    @one_at_a_time
    def query(self, statement: glue.QueryStatement) -> list[dict[str, Any]]:
        if not isinstance(statement, glue.QueryStatement):
            raise QueryError(f"Expected a QueryStatement, got {type(statement).__name__}")
        reference = statement.table
        table = self._readable_table(reference.name)
        wanted_class_version = None if is_latest_marker(reference.version) else reference.version
        where = statement.where
        selected = []
        # What the table holds now: a value's code that runs during the read may write to it.
        for stored in tuple(self._candidates(table, where)):
            if wanted_class_version is not None and \
                    copy_of(stored.metadata.get("class_version")) != wanted_class_version:
                continue
            # Filtered on the kept data, copied only when selected.
            if where is None or matches(where, stored.shared_row_view(), stored.metadata, reference.name):
                selected.append((stored.row_view(), stored.metadata))
        for order in reversed(list(statement.order_by or [])):
            descending, getter = order_key(order, reference.name)
            selected.sort(key=lambda item: sort_key(getter(item[0], item[1])), reverse=descending)
        rows = [row for row, _ in selected]
        start = statement.offset or 0
        end = None if statement.limit is None else start + statement.limit
        return rows[start:end]

    @staticmethod
    def _candidates(table: Table, where: Any) -> Sequence[StoredVersion]:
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

    # -- data commands ------------------------------------------------------
    @one_at_a_time
    def apply(self, command: glue.DataCommand) -> list[dict[str, Any]]:
        """Apply all mutations of a command atomically; returns the saved records."""
        if not isinstance(command, glue.DataCommand):
            raise CommandError(f"Expected a DataCommand, got {type(command).__name__}")
        # A command started inside another (by a value's code) adds to the other's log: it is undone back to its
        # mark when it fails itself, and with the other when that one fails. A log left over by an interrupt after
        # a command ended belongs to no command running in this thread.
        log = self._undo
        outermost = log is None or not running(self, _APPLY, 2)
        if outermost:
            log = self._undo = []
        mark = len(log)
        try:
            try:
                saved = []
                for mutation in command.mutations:
                    saved.extend(self._apply_mutation(mutation, command))
            except BaseException:
                roll_back(log, mark)
                raise
        except BaseException:
            roll_back(log, mark)  # again, in case an interrupt cut the first rollback short
            raise
        finally:
            if outermost:
                self._undo = None
        return saved

    def _apply_mutation(self, mutation: Any, command: glue.DataCommand) -> list[dict[str, Any]]:
        if isinstance(mutation, glue.InsertData):
            items = mutation.data
            if not isinstance(items, (list, tuple)):
                raise CommandError("InsertData.data must be a list of Data records")
            return [self._write(mutation.schema, kept_row(_mapping_of(item)), command, must_exist=False)
                    for item in items]
        if isinstance(mutation, glue.UpdateData):
            return [self._write(mutation.schema, kept_row(_mapping_of(mutation.data)), command, must_exist=True)]
        if isinstance(mutation, glue.DeleteData):
            table = self._table(mutation.schema.name, CommandError)
            current = table.live(mutation.object_id)
            if current is None:
                raise CommandError(f"Object '{mutation.object_id}' of '{table.name}' does not exist")
            data = dict(current.values)
            data[METADATA_KEY] = {"is_deleted": True, "prior_version": current.version,
                                  "class_schema_reference": current.metadata.get("class_schema_reference"),
                                  "class_meta_schema_reference": current.metadata.get("class_meta_schema_reference")}
            data[PRIMARY_PARTITION_KEY] = kept(mutation.object_id)
            return [self._write(mutation.schema, data, command, must_exist=True)]
        raise CommandError(f"Unsupported mutation: {type(mutation).__name__}")

    def _write(self, reference: glue.SchemaReference, values: dict[str, Any],
               command: glue.DataCommand, *, must_exist: bool) -> dict[str, Any]:
        """Store a new version from `values`, a kept row private to this write.

        Whatever runs a value's code (checks of copies) comes first; then the table is read and changed, each
        change after its undo entry."""
        table = self._table(reference.name, CommandError)
        metadata = values.pop(METADATA_KEY, None)
        if metadata is None:
            metadata = {}
        elif type(metadata) is not dict:
            given = copy_of(metadata)
            if not isinstance(given, dict):
                raise CommandError(f"Row metadata must be a mapping, got {type(given).__name__}")
            metadata = kept_row(given)
        object_id = values.pop(PRIMARY_PARTITION_KEY, None)
        if not _truthy(object_id):
            object_id = metadata.get("object_id")
            if not _truthy(object_id):
                object_id = get_identifier()
        seen_id = copy_of(object_id)
        if not isinstance(seen_id, str):
            raise CommandError(f"Object id must be text, got {type(seen_id).__name__}")
        requested_version = values.pop(SECONDARY_PARTITION_KEY, None)
        if must_exist and table.newest(object_id) is None:
            raise CommandError(f"Object '{seen_id}' of '{table.name}' does not exist")
        seen_version = copy_of(requested_version)
        if isinstance(seen_version, str) and seen_version and not is_latest_marker(seen_version):
            new_version = requested_version
            if any(copy_of(stored.version) == seen_version for stored in table.of_object(object_id)):
                raise CommandError(f"Version '{seen_version}' of object '{seen_id}' already exists")
        else:
            new_version = get_identifier()
        self._validate(table.name, values)
        template_version = copy_of(metadata.get("object_version"))
        given_prior = metadata.get("prior_version")
        prior_given = _truthy(given_prior)
        is_deleted = _truthy(metadata.get("is_deleted"))
        class_version = (self._latest_schema_version(table.name) if is_latest_marker(reference.version)
                         else kept(reference.version))
        transaction_id, root_transaction_id = kept(command.transaction_id), kept(command.root_transaction_id)
        needs_class_reference = not _truthy(metadata.get("class_schema_reference"))
        class_reference = self._class_reference(table.name) if needs_class_reference else None
        meta_reference = _MISSING
        if table.name == BaseClasses.CLASS_OBJECT_META.value:
            meta_reference = self._reference_to(BaseClasses.CLASS_OBJECT.value, object_id)
        elif "class_meta_schema_reference" not in metadata:
            meta_reference = self._reference_to(BaseClasses.CLASS_OBJECT_META.value, table.name)

        # Metadata carried over from a stored version is a template: the chain is re-stamped.
        versions_of_object = table.of_object(object_id)
        previous = versions_of_object[-1] if versions_of_object else None
        carried_over = any(copy_of(stored.version) == template_version for stored in versions_of_object)
        prior = given_prior
        if carried_over or not prior_given:
            prior = previous.version if previous is not None else None
        now = self._tick()
        metadata.update(
            object_id=object_id, object_version=new_version, prior_version=prior,
            next_version=None, class_name=kept(table.name), class_version=class_version,
            created_at=(previous.metadata.get("created_at") if previous is not None else now),
            updated_at=now, is_deleted=is_deleted,
            transaction_id=transaction_id, root_transaction_id=root_transaction_id,
        )
        if needs_class_reference:
            metadata["class_schema_reference"] = class_reference
        if meta_reference is not _MISSING:
            metadata["class_meta_schema_reference"] = meta_reference
        metadata.setdefault("transaction", None)
        if previous is not None:
            self._log(putting_back_item(previous.metadata, NEXT_VERSION_FIELD))
            previous.metadata[NEXT_VERSION_FIELD] = new_version
        stored = StoredVersion(object_id=object_id, values=values, metadata=metadata)
        self._log(truncating(table.versions))
        table.versions.append(stored)
        return stored.row_view()

    def _validate(self, table_name: str, values: dict[str, Any]) -> None:
        schema = self._table_schema(table_name)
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
                # A check that can run a value's code (or the type's) checks a copy.
                if type(expected) is not type or type(value) not in _PLAIN:
                    value = copy_of(value)
                ok = isinstance(value, expected) and not (expected in (int, float) and isinstance(value, bool))
                if expected is float and isinstance(value, int) and not isinstance(value, bool):
                    ok = True
                if not ok:
                    raise CommandError(f"Column '{column.name}' of '{table_name}' expects "
                                       f"{expected.__name__}, got {type(value).__name__}")

    def _reference_to(self, holder: str, object_id: Any) -> dict[str, Any] | None:
        table = self.state.tables.get(holder)
        stored = table.live(object_id) if table else None
        if stored is None:
            return None
        return {"ref": {"kind": "resource", "class_name": holder,
                        "class_version": stored.metadata.get("class_version"),
                        "object_id": kept(object_id), "object_version": stored.version}}

    def _class_reference(self, table_name: str) -> dict[str, Any] | None:
        for holder in CLASS_OBJECT_TABLES:
            reference = self._reference_to(holder, table_name)
            if reference is not None:
                return reference
        return None


_APPLY = Lakehouse.apply.__wrapped__.__code__
_MISSING = object()
_PLAIN = ATOMS | {dict, list}


def _truthy(value: Any) -> bool:
    """The truth of a kept value, told by a copy."""
    return bool(value if type(value) in ATOMS else copy_of(value))


def _mapping_of(item: Any) -> dict[str, Any]:
    if isinstance(item, glue.Data):
        item = item.data
    if not isinstance(item, dict):
        raise CommandError(f"Row data must be a mapping, got {type(item).__name__}")
    return item


def iter_rows(rows: Iterable[dict[str, Any]]) -> list[glue.Data]:
    return [glue.Data(data=row) for row in rows]


LAKEHOUSE = Lakehouse()


def reset_lakehouse() -> None:
    """Forget every table, row, registration and version (for tests and demos)."""
    LAKEHOUSE.reset()
