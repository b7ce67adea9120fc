"""A run that takes in a check module fails, naming it, when the module is left out, skipped or deselected
(tests/required_checks.py); a run of other tests is not counted."""
import os
import subprocess
import sys

import pytest
from project_files import ROOT

SKIP_ALL = """import pytest


def pytest_collection_modifyitems(items):
    for item in items:
        item.add_marker(pytest.mark.skip(reason="switched off"))
"""
BODY_RULE, COMPILE_REFUSALS = "tests/runtime/test_body_rule.py", "tests/runtime/test_compile_refusals.py"
NOT_RUN = "CHECK NOT RUN {}: {}"


@pytest.mark.parametrize("arguments, status, said", [
    # One module left out, another deselected, with every other test of their folder.
    (["tests/runtime", f"--ignore={COMPILE_REFUSALS}", "-k", "no_such_test"], 1,
     [NOT_RUN.format(BODY_RULE, "its tests did not all run ("),
      NOT_RUN.format(COMPILE_REFUSALS, "not collected (removed, renamed or left out)")]),
    # A skip marker on each of its tests.
    ([COMPILE_REFUSALS, "-p", "skip_all"], 1,
     [NOT_RUN.format(COMPILE_REFUSALS, "its tests did not all run (12 skipped)")]),
    # Other tests, and a single test of a check module, count for nothing.
    (["tests/runtime/test_generator.py", "-k", "no_such_test"], 5, []),
    (["tests/test_parsed_sources.py::test_the_list_holds_every_source_the_build_compiles_in_each_configuration"],
     0, []),
], ids=["left out and deselected", "skipped", "other tests", "a single test"])
def test_a_run_without_its_checks_fails_naming_them(tmp_path, arguments, status, said):
    (tmp_path / "skip_all.py").write_text(SKIP_ALL)
    ran = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *arguments], cwd=ROOT,
                         capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert ran.returncode == status, ran.stdout[-3000:]
    lines = [line for line in ran.stdout.splitlines() if line.startswith("CHECK NOT RUN")]
    assert len(lines) == len(said) and all(line.startswith(s) for line, s in zip(lines, said)), ran.stdout[-3000:]
