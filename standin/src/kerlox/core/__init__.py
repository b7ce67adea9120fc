"""Data of the framework core: built-in type and core class schemas and the core's migrations."""
