"""Connection aliases."""
LAKEHOUSE_DB_ALIAS = "lakehouse"
DEFAULT_DB_ALIAS = "default"
