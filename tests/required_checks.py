"""The suite knows the check modules it must run (the checks that keep a rule over the sources): a run whose paths
take one in fails, naming it, unless it was collected and every test of it ran, none skipped or deselected. A
run of a single test names no module whole, and takes none in. Only these modules are tracked: no other test is
counted."""
from collections import defaultdict
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CHECK_MODULES = ("tests/test_parsed_sources.py", "tests/runtime/test_body_rule.py", "tests/test_call_style.py",
                 "tests/test_interpreter_internals.py", "tests/runtime/test_compile_refusals.py")


class RequiredChecks:
    def __init__(self, config):
        self.config = config
        self.expected = [m for m in CHECK_MODULES if any(_takes_in(path, ROOT / m) for path in _paths(config))]
        self.collected = defaultdict(int)
        self.missed = defaultdict(lambda: defaultdict(int))  # {module: {how its tests did not run: how many}}
        self.problems = []

    def _module(self, path):
        module = str(Path(path).resolve().relative_to(ROOT)) if Path(path).resolve().is_relative_to(ROOT) else ""
        return module if module in self.expected else None

    def pytest_collectreport(self, report):
        module = self._module(report.fspath)
        if module and report.skipped:
            self.missed[module]["skipped when collected"] += 1

    def pytest_deselected(self, items):
        for item in items:
            module = self._module(item.path)
            if module:
                self.missed[module]["deselected"] += 1

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, items):
        for item in items:
            module = self._module(item.path)
            if module:
                self.collected[module] += 1

    def pytest_runtest_logreport(self, report):
        module = self._module(report.fspath)
        if module and report.skipped:
            self.missed[module]["skipped"] += 1

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self, session):
        for module in self.expected:
            if self.missed[module]:
                said = ", ".join(f"{count} {how}" for how, count in self.missed[module].items())
                self.problems.append(f"{module}: its tests did not all run ({said})")
            elif not self.collected[module]:
                self.problems.append(f"{module}: not collected (removed, renamed or left out)")
        if self.problems and session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        if self.problems:
            terminalreporter.section("checks the suite must run", red=True)
            for problem in self.problems:
                terminalreporter.line(f"CHECK NOT RUN {problem}: the suite fails without its checks", red=True)


def _paths(config):
    """The paths the run was given (or the configured test paths), as absolute paths; none for a run of given
    tests ("file::test")."""
    base = config.rootpath if config.args_source == pytest.Config.ArgsSource.TESTPATHS else \
        config.invocation_params.dir
    return [(base / arg).resolve() for arg in config.args if "::" not in arg]


def _takes_in(path, module):
    return path == module or path in module.parents


def pytest_configure(config):
    config.pluginmanager.register(RequiredChecks(config), "required checks")
