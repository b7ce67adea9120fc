"""Registering the internal classes' versions."""
import pytest

from kerlox.mixins import class_version_registry_mixin as module
from kerlox.mixins.class_version_registry_mixin import ClassVersionRegistryMixin

INTERNAL = ["Object", "Transaction", "Metadata", "Reference", "Migration"]


class RecordingManager:
    instances = []

    def __init__(self):
        self.calls = []
        RecordingManager.instances.append(self)

    def register_last_version(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if args[0] == getattr(self, "fail_on", None):
            raise RuntimeError("refused")
        return self.answer()

    @staticmethod
    def answer():
        return None


class AsyncRecordingManager(RecordingManager):
    @staticmethod
    def answer():
        async def never_awaited():
            raise AssertionError("awaited")
        return never_awaited()


@pytest.fixture
def managers(monkeypatch):
    RecordingManager.instances = []
    monkeypatch.setattr(module, "HistoricalSchemaVersionManager", RecordingManager)
    monkeypatch.setattr(module, "AsyncHistoricalSchemaVersionManager", AsyncRecordingManager)
    return RecordingManager.instances


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("method, manager_class", [
    ("register_internal_classes", RecordingManager), ("aregister_internal_classes", AsyncRecordingManager)])
def test_registers_five_empty_versions_on_one_new_manager(managers, method, manager_class):
    assert getattr(ClassVersionRegistryMixin, method)() is None
    getattr(ClassVersionRegistryMixin, method)()
    assert [type(m) for m in managers] == [manager_class, manager_class]
    assert managers[0].calls == [((name, ""), {}) for name in INTERNAL]


def test_subclass_override_and_failure_stops_the_loop(managers):
    seen = []

    class Custom(ClassVersionRegistryMixin):
        @staticmethod
        def _register_internal_classes(manager):
            seen.append(manager)

    Custom.register_internal_classes()
    assert seen == managers

    class Failing(RecordingManager):
        fail_on = "Metadata"

    module.HistoricalSchemaVersionManager = Failing
    with pytest.raises(RuntimeError, match="refused"):
        ClassVersionRegistryMixin.register_internal_classes()
    assert [args[0] for args, _ in managers[-1].calls] == ["Object", "Transaction", "Metadata"]


def test_registers_with_the_real_version_manager():
    from kerlox_data.connections.historical.schema_version_manager import HistoricalSchemaVersionManager
    ClassVersionRegistryMixin.aregister_internal_classes()
    assert HistoricalSchemaVersionManager().registered_last_versions() == dict.fromkeys(INTERNAL, "")
