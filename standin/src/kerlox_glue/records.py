"""Records of the query and command vocabulary."""
from __future__ import annotations

from dataclasses import dataclass, field as dc_field
from enum import Enum
from typing import Any


class Version(str, Enum):
    """The vocabulary's latest-version marker (differs from ``kerlox_utils`` ``Versions``)."""

    LATEST = "$latest"


class FieldLookup(str, Enum):
    EQ = "eq"
    NEQ = "neq"
    GT = "gt"
    GTE = "gte"
    LT = "lt"
    LTE = "lte"
    IN = "in"
    NOT_IN = "not_in"
    ISNULL = "isnull"
    CONTAINS = "contains"
    ICONTAINS = "icontains"
    STARTSWITH = "startswith"
    ENDSWITH = "endswith"


class FilterConnector(str, Enum):
    AND = "AND"
    OR = "OR"


# --- table schemas -------------------------------------------------------

@dataclass(frozen=True)
class SchemaReference:
    """Names a table (a class) at a version."""

    name: str
    version: Any = Version.LATEST


@dataclass
class PropertySchema:
    """A column; ``type`` is a built-in type object (``str``, ``int``, ...) or ``object``."""

    name: str
    type: Any
    required: bool = False
    default: Any = None


@dataclass
class PrimaryKeyConstraint:
    name: str
    fields: list[str]


@dataclass
class Schema:
    """A table schema; ``name`` and ``version`` may be reassigned."""

    name: str
    version: Any = ""
    properties: list[PropertySchema] = dc_field(default_factory=list)
    constraints: list[Any] = dc_field(default_factory=list)
    is_lakehouse_only: bool = False


# --- query statements ----------------------------------------------------

@dataclass
class Field:
    """A field path: ``Field(name="_metadata", child=Field(name="is_deleted"))``."""

    name: str
    child: "Field | None" = None
    parent: "Field | None" = dc_field(default=None, compare=False, repr=False)

    def path(self) -> list[str]:
        names, node = [], self
        while node is not None:
            names.append(node.name)
            node = node.child
        return names


@dataclass
class FieldReference:
    """A field of a named table (the table name, or the metadata table alias)."""

    field: Field
    table_name: str | None = None


@dataclass
class Value:
    value: Any


@dataclass
class Condition:
    field: Any  # Field, FieldReference or a "a__b" text
    lookup: FieldLookup
    value: Any  # Value or a plain value


class Conditions:
    """Members joined by a connector (conjunction unless ``FilterConnector.OR``)."""

    def __init__(self, *members: Any, connector: FilterConnector = FilterConnector.AND,
                 negated: bool = False) -> None:
        self.members = list(members)
        self.connector = connector
        self.negated = negated

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Conditions):
            return NotImplemented
        return (self.members, self.connector, self.negated) == (
            other.members, other.connector, other.negated)

    def __repr__(self) -> str:
        neg = ", negated=True" if self.negated else ""
        return f"Conditions({', '.join(map(repr, self.members))}, connector={self.connector!r}{neg})"


@dataclass
class OrderBy:
    field: Any  # Field, FieldReference or "a__b" text
    descending: bool = False


@dataclass
class QueryStatement:
    table: SchemaReference
    where: Any = None  # Condition, Conditions or None
    order_by: list[Any] = dc_field(default_factory=list)  # OrderBy or "-a__b" texts
    limit: int | None = None
    offset: int = 0


# --- data commands -------------------------------------------------------

@dataclass
class Data:
    data: dict[str, Any]


@dataclass
class InsertData:
    schema: SchemaReference
    data: list[Data]


@dataclass
class UpdateData:
    schema: SchemaReference
    data: Data


@dataclass
class DeleteData:
    schema: SchemaReference
    object_id: str


@dataclass
class DataCommand:
    mutations: list[Any]
    root_transaction_id: str | None = None
    transaction_id: str | None = None
