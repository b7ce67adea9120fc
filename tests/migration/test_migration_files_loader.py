"""Listing a module's migration directory."""
from pathlib import Path

import pytest

from kerlox.migration.migration_files_loader import MigrationFilesLoader
from kerlox.migration.migration_records import MigrationFile, ModuleTypes


def make_directory(root: Path, *names: str) -> Path:
    directory = root / "migrations"
    directory.mkdir()
    for name in names:
        if name.endswith("/"):
            (directory / name.rstrip("/")).mkdir()
        else:
            (directory / name).write_text("raise AssertionError('never opened')\n")
    return directory


def test_lists_script_files_in_number_order(tmp_path):
    directory = make_directory(tmp_path, "0002_b.py", "0001_a.py", "notes.txt", "0003_c.py/", "0010_d.PY",
                               ".py", "5.py")
    (directory / "0004_link.py").symlink_to(directory / "0001_a.py")
    (directory / "0006_dangling.py").symlink_to(directory / "missing.py")
    loader = MigrationFilesLoader(directory, ModuleTypes.CONTRIB, "shop.apps.Config")
    assert list(loader) == [
        MigrationFile(path=directory / name, type=ModuleTypes.CONTRIB, number=number, module="shop.apps.Config")
        for name, number in [("0001_a.py", 1), ("0002_b.py", 2), ("0004_link.py", 4), ("5.py", 5),
                             ("0010_d.PY", 10)]]
    assert list(loader) == list(loader)  # iterable again, over its own list
    assert loader.last_migration_number == 10 and loader.has_initial_migration is False


def test_equal_numbers_keep_listing_order_and_zero_is_initial(tmp_path):
    directory = make_directory(tmp_path, "0003_x.py", "0003_y.py", "0000_init.py")
    listing = [entry.name for entry in directory.iterdir() if entry.name.startswith("0003")]
    loader = MigrationFilesLoader(migrations_dir=directory, module_type=ModuleTypes.APP)
    assert [m.path.name for m in loader] == ["0000_init.py", *listing]
    assert loader.has_initial_migration is True and {m.module for m in loader} == {None}


def test_missing_directory_is_empty(tmp_path):
    loader = MigrationFilesLoader(tmp_path / "nowhere", ModuleTypes.CORE)
    assert (list(loader), loader.has_initial_migration, loader.last_migration_number) == ([], False, -1)


@pytest.mark.parametrize("name", ["__init__.py", "0001-initial.py", "initial.py"])
def test_a_name_without_a_number_fails_the_whole_loader(tmp_path, name):
    directory = make_directory(tmp_path, "0001_ok.py", name)
    with pytest.raises(ValueError, match="invalid literal for int"):
        MigrationFilesLoader(directory, ModuleTypes.APP)


def test_bad_directories_fail_with_the_system_error(tmp_path):
    (tmp_path / "file.py").write_text("")
    with pytest.raises(NotADirectoryError):
        MigrationFilesLoader(tmp_path / "file.py", ModuleTypes.APP)
    with pytest.raises(AttributeError):
        MigrationFilesLoader(str(tmp_path), ModuleTypes.APP)


def test_directory_is_read_once(tmp_path):
    directory = make_directory(tmp_path, "0001_a.py")
    loader = MigrationFilesLoader(directory, ModuleTypes.APP)
    (directory / "0002_b.py").write_text("")
    assert [m.number for m in loader] == [1]


def test_last_migration_number_checks_its_result(tmp_path):
    loader = MigrationFilesLoader(make_directory(tmp_path, "0001_a.py"), ModuleTypes.APP)
    next(iter(loader)).number = True
    with pytest.raises(TypeError, match="^Expected int, got bool$"):
        loader.last_migration_number
    next(iter(loader)).number = None
    assert loader.last_migration_number is None
