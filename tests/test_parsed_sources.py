"""The checks over the syntax tree read every C and C++ file of the project as the build's compiler compiles it, in
both build configurations, and cannot pass without checking: no file to read, a folder missing, libclang missing,
or code that the compiler compiles and the parse skips is a failure."""
import subprocess
import sys

import pytest
from project_files import (BUILD_TREES, CONFIGURATIONS, ROOT, IncompleteCheck, build_commands, checked_files,
                           per_file, problems_of, project_sources, shown, tree_commands)

CASES = ROOT / "src" / "parsed_cases"
BODY = ("Co {name}(const Road &road, nb::handle self) {{"
        " nb::object kept = nb::borrow(self); Held k; co_await road(k); }}")
PREAMBLE = "#include <kerlox_rt/runtime.h>\nusing namespace kx;\n"
# Files that exist only for the parse: each kind of file, a header included and one alone, code of one build.
UNSAVED = {
    CASES / "included.hpp": "#pragma once\n" + PREAMBLE + BODY.format(name="in_a_header") + "\n",
    CASES / "alone.hh": PREAMBLE + BODY.format(name="in_a_lone_header") + "\n",
    CASES / "steps.cc": '#include "included.hpp"\n#ifdef KERLOX_SANITIZE_BUILD\n' + BODY.format(name="sanitized")
                        + "\n#endif\n",
    CASES / "plain.c": '#include <Python.h>\n'
                       'PyObject *read_x(PyObject *o) { return PyObject_GetAttrString(o, "x"); }\n',
    # A module's body, which its macro declares and then defines at one place.
    CASES / "module.cpp": PREAMBLE + 'KX_MODULE(module, m) { m.def("f", [](int x) { return x; }); }\n',
}
# Code that g++ compiles and libclang, which names itself clang and an old g++, would not read: the lines each
# file's problems begin at, in both configurations or (for the sanitizer's define, which libclang lacks) in one.
HIDDEN = "int hidden;\n"
UNSEEN = {
    "not_clang.cpp": ("#if !defined(__clang__)\n" + HIDDEN + "#endif\n", [2]),
    "gnu_version.cpp": ("#if __GNUC__ >= 12\n" + HIDDEN + "#endif\n", [2]),
    "else_branch.cpp": ("#ifdef __clang__\nint seen;\n#else\n" + HIDDEN + HIDDEN + "#endif\n", [4]),
    "spelled_otherwise.cpp": ("/* a */ %: /* b */ ifndef \\\n__clang__\n" + HIDDEN + "#endif\n", [3]),
    "address_sanitizer.cpp": ("#ifdef __SANITIZE_ADDRESS__\n" + HIDDEN + "#endif\n", [2]),
    "includes_unseen.cpp": ('#ifndef __clang__\n#include "only_compiled.h"\n#endif\n', [2]),
    "only_compiled.h": ("#pragma once\n" + HIDDEN, [2]),
    "the_build_s_own_defines.cpp": ("#if defined(NDEBUG) && defined(NB_SHARED)\nint seen;\n#endif\n", []),
}
SANITIZER_ONLY = {"address_sanitizer.cpp"}


def check(parser, paths, unsaved=UNSAVED):
    import body_rule
    import call_style
    from parsed_sources import check
    return check(parser, paths, {"bodies": body_rule.offences, "calls": call_style.offences},
                 {str(path): text for path, text in unsaved.items()})


def test_every_kind_of_file_is_read_in_both_configurations(parser):
    problems = check(parser, list(UNSAVED))
    expected = {
        ("bodies", "included.hpp"): "src/parsed_cases/included.hpp:4: in_a_header: local `kept`",
        ("bodies", "alone.hh"): "src/parsed_cases/alone.hh:3: in_a_lone_header: local `kept`",
        ("bodies", "steps.cc"): "src/parsed_cases/steps.cc:3: sanitized: local `kept`",
        ("calls", "plain.c"): "src/parsed_cases/plain.c:2: read_x: the interpreter's PyObject_GetAttrString",
        ("calls", "module.cpp"): "src/parsed_cases/module.cpp:3: kx_module_body_module: nanobind's def",
    }
    found = {(name, path.name): texts for name, files in problems.items() for path, texts in files.items() if texts}
    assert found.keys() == expected.keys(), found
    assert all(len(texts) == 1 and texts[0].startswith(expected[key]) for key, texts in found.items()), found
    assert found["bodies", "steps.cc"][0].endswith("(sanitizer build only)")


def test_what_the_compiler_compiles_and_the_parse_skips_is_refused(parser):
    unsaved = {CASES / name: text for name, (text, _) in UNSEEN.items()}
    found = {path.name: texts for path, texts in check(parser, list(unsaved), unsaved)["unseen"].items()}
    assert {name: [int(t.split(":")[1]) for t in texts] for name, texts in found.items()} == {
        name: lines for name, (_, lines) in UNSEEN.items()}, found
    assert all(t.endswith("(sanitizer build only)") == (name in SANITIZER_ONLY) for name, texts in found.items()
               for t in texts), found
    assert found["else_branch.cpp"][0].startswith("src/parsed_cases/else_branch.cpp:4: the build's compiler compiles "
                                                  "lines 4-5, which the parse skips")


def test_an_offence_in_a_file_not_listed_fails_the_check(parser):
    with pytest.raises(IncompleteCheck, match=r"included\.hpp:4: .* a file outside the checked list"):
        check(parser, [CASES / "steps.cc"])


def test_no_file_to_check_is_a_failure(parser, pytestconfig):
    with pytest.raises(IncompleteCheck, match="no file to check"):
        check(parser, [])
    with pytest.raises(IncompleteCheck, match="nowhere/ is not a folder"):
        project_sources(["src", "nowhere"])
    # The per-file tests are parametrized over the list: an empty one fails at collection, not skipped.
    assert pytestconfig.getini("empty_parameter_set_mark") == "fail_at_collect"


def test_the_list_holds_every_source_the_build_compiles_in_each_configuration():
    listed = set(checked_files())
    for configuration, commands in build_commands().items():
        assert commands and set(commands) <= listed, configuration


def test_the_checks_parse_with_the_commands_that_built_this_environment():
    """The checks configure the build themselves: their commands are those of the build tree that the set-up
    built this environment's modules in."""
    caches = [c for c in (ROOT / "build").glob("*/CMakeCache.txt")
              if f"Python_EXECUTABLE:PATH={sys.executable}\n" in c.read_text()]
    assert caches, f"no build tree of {sys.executable} under build/: scripts/setup makes it"
    for cache in caches:
        configuration = next(c for c, sanitize in CONFIGURATIONS.items()
                             if f"KERLOX_SANITIZE:BOOL={sanitize}\n" in cache.read_text())
        built, checked = tree_commands(cache.parent), build_commands()[configuration]
        assert {_from_tree(p, cache.parent): (c.compiler, c.arguments) for p, c in built.items()} == {
            _from_tree(p, BUILD_TREES / configuration.split()[0]): (c.compiler, c.arguments)
            for p, c in checked.items()}, f"{cache.parent} is not built as the checks parse: run scripts/setup"


def _from_tree(path, tree):
    return path.relative_to(tree) if path.is_relative_to(tree) else path


@pytest.mark.parametrize("path", per_file(), ids=shown)
def test_the_parse_reads_what_the_compiler_compiles(path, source_problems):
    assert problems_of(source_problems["unseen"], path) == []


def without_libclang(*arguments):
    """pytest in a child interpreter where libclang cannot be imported."""
    code = "import sys; sys.modules['clang'] = None; import pytest; sys.exit(pytest.main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, "-q", "-p", "no:cacheprovider", *arguments],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)


def test_without_libclang_the_checks_fail_saying_why_and_the_rest_runs():
    collected = without_libclang("--collect-only")
    assert collected.returncode == 0, collected.stdout[-3000:]
    other = "tests/runtime/test_functions.py::test_cached_method_lookups_see_every_change_at_the_next_use"
    ran = without_libclang("tests/test_interpreter_internals.py::test_the_check_refuses_each_internal", other)
    assert ran.returncode == 1 and "1 passed, 1 error" in ran.stdout, ran.stdout[-3000:]
    assert ("the checks over the compiler's syntax tree need libclang, pinned in requirements-test.txt: "
            "ModuleNotFoundError") in ran.stdout
