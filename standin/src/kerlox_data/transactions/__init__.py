"""Transaction decorators and context managers.

``transaction`` / ``async_transaction`` run the wrapped function inside one
transaction: on any error the lakehouse is restored to its state at the start
of that transaction (nested transactions act as savepoints) and the error is
re-raised; otherwise the work stays.
"""
from __future__ import annotations

import contextlib
import functools
import inspect
from typing import Any, Callable

from kerlox_data.transactions.manager import (  # noqa: F401
    KerloxAsyncTransactionManager,
    KerloxTransactionManager,
    Transaction,
    begin,
    commit,
    current_transaction,
    rollback,
)


@contextlib.contextmanager
def atomic():
    tx, token = begin()
    try:
        yield tx
    except BaseException:
        rollback(tx, token)
        raise
    commit(tx, token)


@contextlib.asynccontextmanager
async def async_atomic():
    with atomic() as tx:
        yield tx


def transaction(func: Callable[..., Any]) -> Callable[..., Any]:
    """Decorator: run ``func`` in one transaction (usable bare on methods)."""
    if inspect.iscoroutinefunction(func):
        raise TypeError("Use async_transaction for coroutine functions")

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with atomic():
            return func(*args, **kwargs)

    return wrapper


def async_transaction(func: Callable[..., Any]) -> Callable[..., Any]:
    """Decorator for coroutine functions: awaiting the call runs the body in one transaction."""

    @functools.wraps(func)
    async def wrapper(*args: Any, **kwargs: Any) -> Any:
        async with async_atomic():
            result = func(*args, **kwargs)
            if inspect.isawaitable(result):
                result = await result
            return result

    return wrapper
