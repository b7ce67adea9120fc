"""bench/loader.py: building a MigrationFilesLoader over a large directory, native against plain Python."""
import random
import tempfile
from pathlib import Path
from types import SimpleNamespace

import harness
from python import migration_files_loader as rendering

from kerlox.migration import migration_files_loader as native
from kerlox.migration.migration_records import ModuleTypes

FILES = 10_000
SIDES = harness.sides(rendering, native)


class Entry(SimpleNamespace):
    """A directory entry of another class, for the other layout."""


def file_names():
    """Migration file names, made in no particular order so that the listing needs its sort."""
    numbers = list(range(FILES))
    random.Random(10).shuffle(numbers)
    return [f"{number:05d}_step_{number}.py" for number in numbers]


def building(loader_class, directory):
    return lambda: loader_class(directory, ModuleTypes.APP)


def compare_loaders(label, directory, repeats):
    builds = {side: building(module.MigrationFilesLoader, directory) for side, module in SIDES.items()}
    harness.check_same("the listed migration files", {side: list(build()) for side, build in builds.items()})
    if repeats:
        harness.compare(label, {side: harness.ready(build) for side, build in builds.items()}, repeats)


def main():
    options = harness.arguments(__doc__, repeats=7)
    names = file_names()
    with tempfile.TemporaryDirectory() as root:
        directory = Path(root)
        for name in names:
            (directory / name).touch()
        stand_in = "stand-in" in options.sections
        if stand_in:
            print("On the stand-in framework:")
        compare_loaders(f"loader, {FILES} files", directory, options.repeats if stand_in else 0)

    if "own-work" in options.sections:
        print("Own work (outside objects replaced by do-nothing stand-ins):")
        always = True.__bool__
        entries = [SimpleNamespace(is_file=always, suffix=".py", stem=name[:-3]) for name in names]
        # Another layout: entries of two classes, every other one with its keywords in another order.
        other = [Entry(stem=name[:-3], suffix=".py", is_file=always) if number % 2
                 else SimpleNamespace(suffix=".py", is_file=always, stem=name[:-3])
                 for number, name in enumerate(names)]
        with harness.patched(SIDES.values(), MigrationFile=SimpleNamespace):
            for listed, shape in ((entries, ""), (other, ", other layout")):
                directory = SimpleNamespace(exists=always, iterdir=listed.__iter__)
                compare_loaders(f"own work: loader, {FILES} files{shape}", directory, options.repeats)


if __name__ == "__main__":
    main()
