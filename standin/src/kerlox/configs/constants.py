"""Fixed paths of the framework's built-in migrations and class schemas."""
from pathlib import Path

KERLOX_CORE_PATH = Path(__file__).resolve().parent.parent / "core"
CORE_MIGRATIONS_PATH = KERLOX_CORE_PATH / "migrations"
CORE_SCHEMAS_PATH = KERLOX_CORE_PATH / "schemas"
TYPE_SCHEMAS_PATH = KERLOX_CORE_PATH / "types"
