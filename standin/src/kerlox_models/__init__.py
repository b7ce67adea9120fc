"""Stand-in for the framework's model layer: pydantic model classes over the
lakehouse, their query managers, model-to-data conversion, reference loading,
the JSON class-schema builder and schema enrichment."""
