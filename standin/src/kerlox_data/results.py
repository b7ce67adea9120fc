"""Results of lakehouse queries and data commands."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class OperationResult:
    success: bool
    data: Any = None
    message: str | None = None
    exception: BaseException | None = None


class QueryResult(OperationResult):
    """``data``: a list of ``kerlox_glue.Data`` rows (each row's ``data`` holds the
    object's values, its metadata under "_metadata" and both partition keys)."""


class CommandResult(OperationResult):
    """``data``: the saved records (row views) of the command's mutations."""
