import pytest

from cloud_action_table import CREDENTIALS
from kerlox.cloud.services.actions.base import LocalCloudService


@pytest.fixture
def service():
    return LocalCloudService()


class Recorder:
    """Makes actions whose two base methods are replaced in a subclass, and logs every step they take.

    The stand-in service copies payloads and refuses values that are not JSON; this one keeps the very
    objects, answers with `answer` and raises it (or the credentials) when it is an exception."""

    def __init__(self):
        self.events = []
        self.credentials = CREDENTIALS
        self.answer = None

    def action(self, action_class):
        """The bound `action` of an instance of a subclass of `action_class`; the log starts after it."""
        recorder = self

        class Recording(action_class):
            def __getattribute__(self, name):
                if not name.startswith("__"):
                    recorder.events.append(("look up", name))
                return super().__getattribute__(name)

            def _credentials_data(self, *args, **kwargs):
                recorder.events.append(("credentials", args, kwargs))
                return recorder._give(recorder.credentials)

            def execute_transaction(self, *args, **kwargs):
                recorder.events.append(("send", args, kwargs))
                return recorder._give(recorder.answer)

        action = Recording().action
        self.events.clear()
        return action

    @staticmethod
    def _give(value):
        if isinstance(value, BaseException):
            raise value
        return value

    @property
    def steps(self):
        return [event[0] if event[0] != "look up" else f"look up {event[1]}" for event in self.events]

    @property
    def sent(self):
        return [event[1] for event in self.events if event[0] == "send"]


@pytest.fixture
def recorder():
    return Recorder()
