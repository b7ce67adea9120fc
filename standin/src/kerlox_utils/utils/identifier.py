"""Identifier generation: unique texts that also sort in creation order."""
import itertools
import os
import time

_counter = itertools.count()
_process_tag = os.urandom(3).hex()


def get_identifier() -> str:
    """A new unique identifier (hex text, sortable by creation within a process)."""
    return f"{time.time_ns():x}{next(_counter):06x}{_process_tag}"
