"""Base class of the cloud actions.

Nothing goes over a network. Transactions are sent to a ``LocalCloudService``
(by default the process-wide ``CLOUD_SERVICE``), which checks the request the
way the service would (name is text, payload a JSON-serialisable ``dict`` whose
``data`` is standard Base64 text), records it and answers from its answers
table. Tests and examples fill that table::

    CLOUD_SERVICE.set_answer("CreateSecret", {})                      # plain answer
    CLOUD_SERVICE.set_answer("CreateAppDeploy",                        # successive answers
        [KerloxCloudAlreadyDeployedError("exists"), {"details": {...}}])
    CLOUD_SERVICE.set_answer("EnvList", lambda payload: {...})          # computed answer

An answer that is an exception (class or instance) is raised; a list is
consumed one entry per transaction; a callable gets the payload. A transaction
without an answer raises ``KerloxCloudTransactionError``.

Console hooks: ``_input(prompt)`` and ``_print(text)`` call ``input_func`` /
``print_func`` (constructor keywords, or attributes settable later; defaults
``input`` and ``print``). ``_print`` masks the credentials and every payload
value sent under a secret-like key before showing a text.
"""
from __future__ import annotations

import base64
import binascii
import builtins
import copy
import json
import re
from dataclasses import dataclass, field
from typing import Any, Callable

from kerlox.errors import KerloxCloudCredentialsError, KerloxCloudTransactionError

SECRET_KEY_PATTERN = re.compile(r"secret|password|credential|token|^data$", re.IGNORECASE)
MASK = "******"


def _masked(payload: Any) -> Any:
    if isinstance(payload, dict):
        return {k: (MASK if isinstance(k, str) and SECRET_KEY_PATTERN.search(k) and v is not None else _masked(v))
                for k, v in payload.items()}
    return payload


@dataclass
class CloudTransaction:
    """One recorded transaction (payload copied when it was sent)."""

    name: str
    payload: dict[str, Any]
    answer: Any = None
    error: BaseException | None = None

    def __repr__(self) -> str:
        return f"CloudTransaction(name={self.name!r}, payload={_masked(self.payload)!r})"


@dataclass
class LocalCloudService:
    answers: dict[str, Any] = field(default_factory=dict)
    transactions: list[CloudTransaction] = field(default_factory=list)

    def set_answer(self, name: str, answer: Any) -> None:
        self.answers[name] = list(answer) if isinstance(answer, (list, tuple)) else answer

    def reset(self) -> None:
        self.answers.clear()
        self.transactions.clear()

    def names(self) -> list[str]:
        return [t.name for t in self.transactions]

    def secret_values(self) -> list[str]:
        values = []
        for t in self.transactions:
            for key, value in t.payload.items():
                if SECRET_KEY_PATTERN.search(key) and isinstance(value, str) and value:
                    values.append(value)
        return values

    @staticmethod
    def _check_request(name: Any, payload: Any) -> None:
        if not isinstance(name, str) or not name:
            raise KerloxCloudTransactionError(f"Transaction name must be non-empty text, got {name!r}")
        if type(payload) is not dict:
            raise KerloxCloudTransactionError(f"Payload must be a dict, got {type(payload).__name__}")
        try:
            json.dumps(payload)
        except (TypeError, ValueError) as error:
            raise KerloxCloudTransactionError(f"Payload of {name} is not JSON-serialisable: {error}") from None
        data = payload.get("data")
        if not isinstance(data, str):
            raise KerloxCloudTransactionError(f"Payload of {name} needs 'data' as Base64 text")
        try:
            base64.b64decode(data.encode("ascii"), validate=True)
        except (binascii.Error, UnicodeEncodeError):
            raise KerloxCloudTransactionError(f"Payload 'data' of {name} is not standard Base64 text") from None

    def send(self, name: str, payload: dict[str, Any]) -> Any:
        self._check_request(name, payload)
        record = CloudTransaction(name=name, payload=copy.deepcopy(payload))
        self.transactions.append(record)
        if name not in self.answers:
            record.error = KerloxCloudTransactionError(f"The cloud service has no answer for transaction '{name}'")
            raise record.error
        answer = self.answers[name]
        if isinstance(answer, list):
            if not answer:
                record.error = KerloxCloudTransactionError(f"No answer left for transaction '{name}'")
                raise record.error
            answer = answer.pop(0)
        if callable(answer) and not (isinstance(answer, type) and issubclass(answer, BaseException)):
            answer = answer(copy.deepcopy(payload))
        if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
            record.error = answer if isinstance(answer, BaseException) else answer()
            raise record.error
        record.answer = copy.deepcopy(answer)
        return copy.deepcopy(answer)


CLOUD_SERVICE = LocalCloudService()


class CloudActionBase:
    """Supplies the credentials, sends transactions and talks to the console."""

    def __init__(self, credentials: bytes | None = None, *, service: LocalCloudService | None = None,
                 input_func: Callable[[str], str] | None = None,
                 print_func: Callable[[str], Any] | None = None) -> None:
        self._credentials = credentials
        self.service = service if service is not None else CLOUD_SERVICE
        self.input_func = input_func or builtins.input
        self.print_func = print_func or builtins.print

    def _credentials_data(self) -> bytes:
        credentials = self._credentials
        if credentials is None:
            from kerlox.configs.main import settings
            credentials = getattr(settings, "KERLOX_CLOUD_CREDENTIALS", None)
        if credentials is None:
            raise KerloxCloudCredentialsError("No cloud credentials: log in first")
        return credentials

    def execute_transaction(self, name: str, payload: dict[str, Any]) -> Any:
        return self.service.send(name, payload)

    def _input(self, prompt: str) -> str:
        return self.input_func(prompt)

    def _print(self, text: str) -> None:
        self.print_func(self._redact(str(text)))

    def _redact(self, text: str) -> str:
        secrets = list(self.service.secret_values())
        try:
            raw = self._credentials_data()
            secrets += [base64.b64encode(raw).decode("ascii"), raw.decode("utf-8", "ignore")]
        except KerloxCloudCredentialsError:
            pass
        for secret in sorted({s for s in secrets if len(s) >= 4}, key=len, reverse=True):
            text = text.replace(secret, MASK)
        return text
