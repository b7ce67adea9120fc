"""Stand-in for the framework's query and command vocabulary (``import kerlox_glue as glue``).

Plain records; building one does no input or output. The data layer
(``kerlox_data``) interprets them against the lakehouse.
"""
from kerlox_glue.records import (  # noqa: F401
    Condition,
    Conditions,
    Data,
    DataCommand,
    DeleteData,
    Field,
    FieldLookup,
    FieldReference,
    FilterConnector,
    InsertData,
    OrderBy,
    PrimaryKeyConstraint,
    PropertySchema,
    QueryStatement,
    Schema,
    SchemaReference,
    UpdateData,
    Value,
    Version,
)
