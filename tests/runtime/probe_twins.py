"""The probe's native coroutine and generator functions written in Python, for tests that set the two side by
side."""


async def relay(awaitable):
    return await awaitable


async def within(manager, awaitable):
    with manager:
        return await awaitable


async def acollect(iterable):
    items = []
    async for item in iterable:
        items.append(item)
    return items


async def fallback(first, second):
    try:
        return await first
    except Exception:  # noqa: BLE001 - any error of the first moves on to the second, as the probe's body does
        pass
    return await second


def generate(items, transform):
    for item in items:
        yield transform(item)
