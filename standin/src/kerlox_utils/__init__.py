"""Stand-in for the framework's utilities package: addresses, schemas, metadata,
references, enumerations and identifier generation (pydantic 2 records)."""
