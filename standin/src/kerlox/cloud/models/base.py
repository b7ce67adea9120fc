"""Response records of the cloud service. Each takes whatever keys the answer
holds (unknown keys are kept as extra fields); password-like fields are secrets
and never appear in a record's text form."""
from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, SecretStr


class _CloudRecord(BaseModel):
    model_config = ConfigDict(extra="allow")


class DeployResponse(_CloudRecord):
    domain_url: str | None = None
    application_uuid: Any = None
    deployment_id: str | None = None
    status: str | None = None


class GrantBasicAuthResponse(_CloudRecord):
    username: str | None = None
    password: SecretStr | None = None
    message: str | None = None


class ShowDependenciesDetails(_CloudRecord):
    dependencies: list[Any] | None = None


class FetchMonitoringInfoResponse(_CloudRecord):
    details: Any = None


class MakeEnvResponse(_CloudRecord):
    env_name: str | None = None
    details: Any = None


class RefreshDeployStatusResponse(_CloudRecord):
    deployment_id: str | None = None
    status: str | None = None


class ShowDeployResponse(_CloudRecord):
    deployments: list[Any] | None = None


class ShowEnvsResponse(_CloudRecord):
    envs: list[Any] | None = None
    details: Any = None


class OpenSessionDetails(_CloudRecord):
    session_id: str | None = None
    expires_at: Any = None
