"""Data applications: entry points to the lakehouse operation managers."""
from __future__ import annotations

from kerlox_data.operations import AsyncOperationManager, OperationManager


def _lakehouse_only() -> bool:
    from kerlox.configs.main import settings
    return getattr(settings, "LAKEHOUSE_ONLY", True)


class DataApplication:
    """``is_lakehouse_only`` follows ``settings.LAKEHOUSE_ONLY`` (default true)."""

    def __init__(self) -> None:
        self.operation_manager = OperationManager()
        self.is_lakehouse_only = _lakehouse_only()


class AsyncDataApplication:
    def __init__(self) -> None:
        self.operation_manager = AsyncOperationManager()
        self.is_lakehouse_only = _lakehouse_only()
