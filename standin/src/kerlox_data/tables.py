"""Tables of versioned rows as the lakehouse keeps them: a version, a table with its index by object id, and the
whole state of a lakehouse."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Sequence

import kerlox_glue as glue
from kerlox_data.connections.constants import METADATA_KEY, PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from kerlox_data.connections.historical.data_query_transform import NEXT_VERSION_FIELD
from kerlox_data.keeping import copy_of, row_copy_of


@dataclass
class StoredVersion:
    """A version as kept: its id, values and metadata in their kept forms (``kerlox_data.keeping``)."""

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
        """A new copy of the version's row."""
        row = row_copy_of(self.values)
        row[METADATA_KEY] = row_copy_of(self.metadata)
        row[PRIMARY_PARTITION_KEY] = copy_of(self.object_id)
        row[SECONDARY_PARTITION_KEY] = copy_of(self.version)
        return row

    def shared_row_view(self) -> dict[str, Any]:
        """The row view sharing the kept data, for a query's filter (which compares copies of what it reads)."""
        return {**self.values, METADATA_KEY: self.metadata, PRIMARY_PARTITION_KEY: self.object_id,
                SECONDARY_PARTITION_KEY: self.version}


class _Index:
    """A table's versions by object id, in table order, kept up with the table's list as it grows.

    Only plain-text ids are looked up by hash; a table that holds any other id is searched by equality."""

    __slots__ = ("versions", "by_id", "odd_ids", "mark")

    def __init__(self, versions: list[StoredVersion]) -> None:
        self.versions, self.by_id, self.odd_ids = versions, {}, False
        # How many versions are indexed, the last of them, and the next one while it is being added.
        self.mark: tuple[int, StoredVersion | None, StoredVersion | None] = (0, None, None)

    def follows(self, versions: list[StoredVersion]) -> bool:
        """Whether `versions` still starts with what was indexed (a failed command takes back what it appended)."""
        count, last, _ = self.mark
        return versions is self.versions and count <= len(versions) and (count == 0 or versions[count - 1] is last)

    def catch_up(self) -> None:
        """Index what the list gained since. Every step can be cut short by an interrupt and taken again."""
        versions = self.versions
        count, last, adding = self.mark
        if adding is not None and (count >= len(versions) or versions[count] is not adding):
            # Cut short while adding a version that a failed command has taken back since.
            found = self.by_id.get(adding.object_id) if type(adding.object_id) is str else None
            if found and found[-1] is adding:
                found.pop()
            self.mark = (count, last, None)
        while count < len(versions):
            stored = versions[count]
            self.mark = (count, last, stored)
            object_id = stored.object_id
            if type(object_id) is str:
                found = self.by_id.get(object_id)
                if not found:
                    self.by_id[object_id] = [stored]
                elif found[-1] is not stored:
                    found.append(stored)
            else:
                self.odd_ids = True
            count, last = count + 1, stored
            self.mark = (count, last, None)


@dataclass
class Table:
    name: str
    versions: list[StoredVersion] = field(default_factory=list)
    _index: _Index | None = field(default=None, repr=False, compare=False)

    def of_object(self, object_id: Any) -> Sequence[StoredVersion]:
        """The object's versions, oldest first: those whose id equals `object_id`."""
        index = self._index
        if index is None or not index.follows(self.versions):
            index = self._index = _Index(self.versions)
        index.catch_up()
        if type(object_id) is str and not index.odd_ids:
            return index.by_id.get(object_id, ())
        wanted = copy_of(object_id)
        return [stored for stored in list(self.versions) if copy_of(stored.object_id) == wanted]

    def newest(self, object_id: Any) -> StoredVersion | None:
        versions = self.of_object(object_id)
        return versions[-1] if versions else None

    def live(self, object_id: Any) -> StoredVersion | None:
        stored = self.newest(object_id)
        return None if stored is None or stored.is_deleted else stored


@dataclass
class LakehouseState:
    tables: dict[str, Table] = field(default_factory=dict)
    table_schemas: dict[tuple[str, str, str | None], glue.Schema] = field(default_factory=dict)
    last_versions: dict[str, Any] = field(default_factory=dict)  # kept forms
    object_classes: dict[str, Any] = field(default_factory=dict)  # kept forms
    last_timestamp: float = 0.0
