"""What the checks over the compiler's syntax tree share."""
import pytest
from parsed_sources import Parser


@pytest.fixture(scope="session")
def parser(tmp_path_factory):
    """One parser for the session: its prefix of the outside headers is made once."""
    return Parser(tmp_path_factory.mktemp("parser"))
