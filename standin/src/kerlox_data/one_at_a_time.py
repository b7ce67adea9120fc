"""How a lakehouse runs one call at a time and undoes a failed command, whatever stops it.

An interrupt (a KeyboardInterrupt, or any exception that a trace function raises) can strike between any two
bytecodes of Python code, cleanup included; it cannot strike inside one call of C code that runs no Python code.
So a command records how to undo each change before it makes the change (each change one operation of C code),
every undo entry is a partial of a builtin that puts back a value it recorded (running it again, or for a change
that was never made, is harmless), and a rollback runs the entries in one call of C code; an interrupt that cuts
a rollback short, before that call or after it, leaves the rest to a second rollback further out.
"""
from __future__ import annotations

import collections
import functools
import sys
from typing import Any, Callable, Iterable

_CALL = functools.partial.__call__


def one_at_a_time(method: Callable) -> Callable:
    """Run `method` under its lakehouse's lock, which the lakehouse's own calls (from a value's code that reads or
    writes during a call) enter again.

    An interrupt where a with-statement releases the lock leaves it held by the interrupted thread with no call of
    the lakehouse running in it: that thread's next call finds that out and releases it (other threads wait
    until then)."""
    @functools.wraps(method)
    def under_lock(self: Any, *args: Any, **kwargs: Any) -> Any:
        lock = self._lock
        if lock._is_owned() and not running(self, _UNDER_LOCK, 2):
            while lock._is_owned():
                lock.release()
        with lock:
            return method(self, *args, **kwargs)
    return under_lock


_UNDER_LOCK = one_at_a_time(lambda self: None).__code__


def running(owner: Any, code: Any, depth: int) -> bool:
    """Whether a call of `code` on `owner` is running in this thread, from `depth` frames up the stack (1: the
    caller) outwards."""
    frame = sys._getframe(depth)
    while frame is not None:
        if frame.f_code is code and frame.f_locals.get("self") is owner:
            return True
        frame = frame.f_back
    return False


def roll_back(log: list, mark: int) -> None:
    """Undo the log's entries from `mark` on, newest first, in one call of C code."""
    at_once(reversed(log[mark:]))
    del log[mark:]


def at_once(steps: Iterable[functools.partial]) -> None:
    """Take the steps (partials of builtins) in one call of C code: no interrupt strikes between them."""
    collections.deque(map(_CALL, steps), maxlen=0)


def putting_back_item(mapping: dict, key: Any) -> functools.partial:
    """The undo entry of a change of `mapping[key]`: its present value put back, or its absence."""
    if key in mapping:
        return functools.partial(dict.__setitem__, mapping, key, mapping[key])
    return functools.partial(dict.pop, mapping, key, None)


def putting_back_attribute(holder: Any, name: str) -> functools.partial:
    return functools.partial(setattr, holder, name, getattr(holder, name))


def truncating(items: list) -> functools.partial:
    """The undo entry of an append to `items`: back to its present length."""
    return functools.partial(list.__delitem__, items, slice(len(items), None))
