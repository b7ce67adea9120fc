"""Main job: import every built module and show what it holds."""
import importlib
import sys
from pathlib import Path

import kerlox

NATIVE_SUFFIX = ".cpython-310-x86_64-linux-gnu.so"


def native_modules():
    """Yield the dotted names of the installed native modules under kerlox."""
    for root in map(Path, kerlox.__path__):
        for library in sorted(root.rglob(f"*{NATIVE_SUFFIX}")):
            relative = library.relative_to(root.parent).with_name(library.name[: -len(NATIVE_SUFFIX)])
            yield ".".join(relative.parts)


def main():
    for name in native_modules():
        module = importlib.import_module(name)
        print(name)
        for attribute, value in vars(module).items():
            if not attribute.startswith("_") and getattr(value, "__module__", None) == name:
                print(f"    {attribute}: {type(value).__name__}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
