"""The project's C and C++ files: what the checks over the syntax tree read (tests/parsed_sources.py). Known
without libclang, so that the suite collects where it is missing."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCE_DIRS = ("src", "runtime", "tests/native")
C_SOURCES = frozenset({".c"})
CXX_SOURCES = frozenset({".cpp", ".cc", ".cxx", ".c++", ".cp", ".C", ".CPP"})
HEADERS = frozenset({".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".inl", ".ipp", ".tpp", ".tcc", ".inc"})
SOURCES = C_SOURCES | CXX_SOURCES


class IncompleteCheck(Exception):
    """A check that would pass without checking: no file given, a folder it reads missing, or an offence found in a
    file outside its list, on which nothing asserts."""


def project_sources(folders=SOURCE_DIRS):
    """Every C and C++ source and header under `folders` (of the project's root), sorted."""
    found = []
    for folder in folders:
        if not (ROOT / folder).is_dir():
            raise IncompleteCheck(f"{folder}/ is not a folder of {ROOT}: the checks would not read it")
        found += [p for p in (ROOT / folder).rglob("*") if p.suffix in SOURCES | HEADERS and p.is_file()]
    if not found:
        raise IncompleteCheck(f"no C or C++ file under {', '.join(folders)}")
    return sorted(found)


def built_sources():
    """The sources that the build files name (a path ending in one of the source suffixes)."""
    named = set()
    build_files = [ROOT / "CMakeLists.txt", *(f for d in SOURCE_DIRS for f in (ROOT / d).rglob("CMakeLists.txt"))]
    for build_file in build_files:
        text = build_file.read_text().replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
        for word in re.findall(r"[\w./+-]+", text):
            if Path(word).suffix in SOURCES:
                named.add((build_file.parent / word).resolve())
    return named
