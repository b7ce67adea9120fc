"""Settling what a twin's method returns, on either road."""
import asyncio
import inspect


def settle(value, is_async):
    """The value itself on the synchronous road; on the asynchronous one, a coroutine run to its end."""
    if not is_async:
        assert not inspect.isawaitable(value)
        return value
    assert asyncio.iscoroutine(value)
    return asyncio.run(value)
