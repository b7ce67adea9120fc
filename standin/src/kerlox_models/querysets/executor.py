"""Execution of model queries through the data application."""
from __future__ import annotations

from typing import Any

import kerlox_glue as glue
from kerlox_data.aliases.using import LAKEHOUSE_DB_ALIAS  # noqa: F401  (re-exported)
from kerlox_data.errors import CommandError, QueryError
from kerlox_data.transactions.manager import KerloxTransactionManager


def run_query(statement: glue.QueryStatement) -> list[dict[str, Any]]:
    from kerlox_data.application import DataApplication
    result = DataApplication().operation_manager.query_lakehouse(statement=statement)
    if not result.success:
        raise QueryError(result.message) from result.exception
    return [row.data for row in (result.data or [])]


async def arun_query(statement: glue.QueryStatement) -> list[dict[str, Any]]:
    from kerlox_data.application import AsyncDataApplication
    result = await AsyncDataApplication().operation_manager.query_lakehouse(statement=statement)
    if not result.success:
        raise QueryError(result.message) from result.exception
    return [row.data for row in (result.data or [])]


def build_command(*mutations: Any) -> glue.DataCommand:
    manager = KerloxTransactionManager()
    return glue.DataCommand(mutations=list(mutations), root_transaction_id=manager.get_root_transaction_id(),
                            transaction_id=manager.transaction_id)


def run_command(command: glue.DataCommand) -> list[dict[str, Any]]:
    from kerlox_data.application import DataApplication
    result = DataApplication().operation_manager.perform_data_command_lakehouse(command=command)
    if not result.success:
        raise CommandError(result.message) from result.exception
    return result.data


async def arun_command(command: glue.DataCommand) -> list[dict[str, Any]]:
    from kerlox_data.application import AsyncDataApplication
    result = await AsyncDataApplication().operation_manager.perform_data_command_lakehouse(command=command)
    if not result.success:
        raise CommandError(result.message) from result.exception
    return result.data
