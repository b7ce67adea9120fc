"""The framework's shared settings object (plain attributes; tests may set them).

``settings.override(**values)`` is a context manager that sets attributes and
restores the previous values on exit.
"""
from __future__ import annotations

import contextlib
from pathlib import Path
from typing import Any, Iterator


class Settings:
    def __init__(self) -> None:
        self.APP_PATH: Path = Path.cwd()
        self.MIGRATIONS_DIRECTORY_NAME: str = "migrations"
        # Dotted texts naming an object inside each contrib's module, e.g. "my_contrib.apps.Config".
        self.CONTRIBS: list[str] = []
        self.LAKEHOUSE_ONLY: bool = True
        # Base domain of the cloud, used by the deploy action's fallback API address.
        self.KERLOX_CLOUD_BASE_DOMAIN: str = "kerlox.cloud"
        # Credentials bytes that CloudActionBase supplies when built without credentials.
        self.KERLOX_CLOUD_CREDENTIALS: bytes | None = None

    @contextlib.contextmanager
    def override(self, **values: Any) -> Iterator["Settings"]:
        missing = object()
        previous = {name: getattr(self, name, missing) for name in values}
        for name, value in values.items():
            setattr(self, name, value)
        try:
            yield self
        finally:
            for name, value in previous.items():
                if value is missing:
                    delattr(self, name)
                else:
                    setattr(self, name, value)


settings = Settings()
