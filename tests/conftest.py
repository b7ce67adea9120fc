"""What the checks over the compiler's syntax tree share. They alone need libclang: it is imported by their
fixtures, so that a machine without it runs every other test, and the checks fail saying why."""
import pytest

from project_files import checked_files


def needs_libclang():
    """Fail the test that asks, saying why, where libclang cannot be loaded."""
    try:
        from clang import cindex
        cindex.conf.lib  # loads the shared library, which the package may lack
        return
    except Exception as error:  # ImportError, or the library's own LibclangError
        missing = f"{type(error).__name__}: {error}"
    pytest.fail("the checks over the compiler's syntax tree need libclang, pinned in requirements-test.txt: "
                f"{missing}", pytrace=False)


@pytest.fixture(scope="session")
def parser(tmp_path_factory):
    """One parser for the session: its prefix of the outside headers is made once."""
    needs_libclang()
    from parsed_sources import Parser
    return Parser(tmp_path_factory.mktemp("parser"))


@pytest.fixture(scope="session")
def source_problems(parser):
    """{check: {path: problems}}: every check over every C and C++ file of the project, in both build
    configurations, on one parse of each."""
    import body_rule
    import call_style
    import interpreter_internals
    from parsed_sources import check
    return check(parser, checked_files(), {"bodies": body_rule.offences, "calls": call_style.offences,
                                             "internals": interpreter_internals.uses})
