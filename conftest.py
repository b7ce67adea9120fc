"""Every test starts from an empty stand-in framework: lakehouse, cloud answers and model registry."""
import pytest

from kerlox.cloud.services.actions.base import CLOUD_SERVICE
from kerlox_data.lakehouse import reset_lakehouse
from kerlox_models.registry import MODEL_CLASSES

# Ctrl-C stops every run of the suite, wherever it lands (tests/suite_interrupt.py); the check modules
# that every run of the suite must run whole (tests/required_checks.py).
pytest_plugins = ["suite_interrupt", "required_checks"]


@pytest.fixture(autouse=True)
def clean_framework_state():
    reset_lakehouse()
    CLOUD_SERVICE.reset()
    MODEL_CLASSES.clear()
    yield
    reset_lakehouse()
    CLOUD_SERVICE.reset()
    MODEL_CLASSES.clear()
