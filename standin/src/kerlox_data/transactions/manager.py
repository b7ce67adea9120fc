"""Transaction objects and managers.

The current transaction lives in a context variable, so it follows the caller
through threads' contexts and across awaits of one task.
"""
from __future__ import annotations

import contextvars
from dataclasses import dataclass, field

from kerlox_data.lakehouse import LAKEHOUSE, LakehouseState
from kerlox_utils.models.data_models.address import Address
from kerlox_utils.models.data_models.enums import BaseClasses
from kerlox_utils.utils.identifier import get_identifier


@dataclass
class Transaction:
    id: str
    root_id: str
    parent: "Transaction | None" = None
    snapshot: LakehouseState | None = field(default=None, repr=False)
    state: str = "open"  # open, committed, rolled_back

    @property
    def address(self) -> Address:
        return Address(class_name=BaseClasses.TRANSACTION.value, class_version="", object_id=self.id)


_current: contextvars.ContextVar[Transaction | None] = contextvars.ContextVar("kerlox_transaction", default=None)


def current_transaction() -> Transaction | None:
    return _current.get()


def begin() -> tuple[Transaction, contextvars.Token]:
    parent = _current.get()
    tx_id = get_identifier()
    tx = Transaction(id=tx_id, root_id=parent.root_id if parent else tx_id, parent=parent,
                     snapshot=LAKEHOUSE.snapshot())
    return tx, _current.set(tx)


def commit(tx: Transaction, token: contextvars.Token) -> None:
    tx.state, tx.snapshot = "committed", None
    _current.reset(token)


def rollback(tx: Transaction, token: contextvars.Token) -> None:
    if tx.snapshot is not None:
        LAKEHOUSE.restore(tx.snapshot)
    tx.state, tx.snapshot = "rolled_back", None
    _current.reset(token)


class KerloxTransactionManager:
    """Reports the transaction in force (None outside of one)."""

    @property
    def transaction_object(self) -> Transaction | None:
        return _current.get()

    @property
    def transaction_id(self) -> str | None:
        tx = _current.get()
        return tx.id if tx else None

    def get_root_transaction_id(self) -> str | None:
        tx = _current.get()
        return tx.root_id if tx else None


class KerloxAsyncTransactionManager(KerloxTransactionManager):
    """Same reports; nothing here is awaited."""
