"""Operation managers: evaluate query statements and data commands on the lakehouse."""
from __future__ import annotations

import asyncio

import kerlox_glue as glue
from kerlox_data.errors import CommandError, DataError, QueryError
from kerlox_data.lakehouse import LAKEHOUSE
from kerlox_data.results import CommandResult, QueryResult


class OperationManager:
    """Synchronous operation manager. Failures come back as results with
    ``success`` false, a ``message`` and the ``exception``; they are not raised."""

    def query_lakehouse(self, statement: glue.QueryStatement) -> QueryResult:
        try:
            rows = LAKEHOUSE.query(statement)
        except (DataError, TypeError, ValueError) as error:
            wrapped = error if isinstance(error, QueryError) else QueryError(str(error))
            return QueryResult(success=False, message=str(wrapped), exception=wrapped)
        return QueryResult(success=True, data=[glue.Data(data=row) for row in rows])

    def perform_data_command_lakehouse(self, command: glue.DataCommand) -> CommandResult:
        try:
            saved = LAKEHOUSE.apply(command)
        except (DataError, TypeError, ValueError) as error:
            wrapped = error if isinstance(error, CommandError) else CommandError(str(error))
            return CommandResult(success=False, message=str(wrapped), exception=wrapped)
        return CommandResult(success=True, data=saved)


class AsyncOperationManager:
    """Asynchronous twin: the same evaluation, after a real suspension."""

    def __init__(self) -> None:
        self._sync = OperationManager()

    async def query_lakehouse(self, statement: glue.QueryStatement) -> QueryResult:
        await asyncio.sleep(0)
        return self._sync.query_lakehouse(statement)

    async def perform_data_command_lakehouse(self, command: glue.DataCommand) -> CommandResult:
        await asyncio.sleep(0)
        return self._sync.perform_data_command_lakehouse(command)
