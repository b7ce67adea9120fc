"""bench/python/migration_files_loader.py: the migration-file loader as plain Python."""
from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

from kerlox.migration.migration_records import MigrationFile, ModuleTypes


class MigrationFilesLoader:
    """Lists the migration files of one module's migration directory in number order."""

    def __init__(self, migrations_dir: Path, module_type: ModuleTypes, module_name: str | None = None) -> None:
        self._migrations_path = migrations_dir
        self._module_type = module_type
        self._module_name = module_name
        self._migrations_files: list[MigrationFile] = []
        self._load_migration_files()

    def __iter__(self) -> Iterator[MigrationFile]:
        return iter(self._migrations_files)

    def _load_migration_files(self) -> None:
        if not self._migrations_path.exists():
            return
        for entry in self._migrations_path.iterdir():
            if not entry.is_file():
                continue
            if entry.suffix.lower() != ".py":
                continue
            self._migrations_files.append(MigrationFile(
                path=entry,
                type=self._module_type,
                module=self._module_name,
                number=int(entry.stem.split("_", 1)[0]),
            ))
        self._migrations_files.sort(key=lambda migration: migration.number)
