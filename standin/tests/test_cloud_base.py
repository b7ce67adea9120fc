import base64

import pytest

from kerlox.cloud.models.base import DeployResponse, GrantBasicAuthResponse
from kerlox.cloud.services.actions.base import CLOUD_SERVICE, CloudActionBase
from kerlox.configs.main import settings
from kerlox.errors import KerloxCloudAlreadyDeployedError, KerloxCloudCredentialsError, KerloxCloudTransactionError

CREDS = b"user:secret-token"


def payload(**keys):
    return {"data": base64.b64encode(CREDS).decode("utf-8"), **keys}


def test_answers_table_records_and_sequences():
    CLOUD_SERVICE.set_answer("CreateAppDeploy", [KerloxCloudAlreadyDeployedError("exists"),
                                                 {"details": {"domain_url": None, "application_uuid": "u1"}}])
    CLOUD_SERVICE.set_answer("EnvList", lambda sent: {"envs": [sent["application_name"]]})
    action = CloudActionBase(CREDS)
    sent = payload(zip_archive="eA==")
    with pytest.raises(KerloxCloudAlreadyDeployedError):
        action.execute_transaction("CreateAppDeploy", sent)
    sent["redeploy"] = True
    answer = action.execute_transaction("CreateAppDeploy", sent)
    assert DeployResponse(**answer["details"]).application_uuid == "u1"
    assert action.execute_transaction("EnvList", payload(application_name="app")) == {"envs": ["app"]}
    assert CLOUD_SERVICE.names() == ["CreateAppDeploy", "CreateAppDeploy", "EnvList"]
    assert "redeploy" not in CLOUD_SERVICE.transactions[0].payload  # copied when sent
    with pytest.raises(KerloxCloudTransactionError):
        action.execute_transaction("CreateAppDeploy", sent)  # answers used up
    with pytest.raises(KerloxCloudTransactionError):
        action.execute_transaction("Unknown", payload())


def test_request_checks():
    action = CloudActionBase(CREDS)
    CLOUD_SERVICE.set_answer("X", {})
    for bad in ({"data": "not base64!"}, {"data": b"bytes"}, {"nodata": 1}, payload(obj=object())):
        with pytest.raises(KerloxCloudTransactionError):
            action.execute_transaction("X", bad)
    with pytest.raises(KerloxCloudTransactionError):
        action.execute_transaction("X", dict_subclass(payload()))
    assert CLOUD_SERVICE.transactions == []


class dict_subclass(dict):
    pass


def test_credentials_and_console_hooks():
    with pytest.raises(KerloxCloudCredentialsError):
        CloudActionBase()._credentials_data()
    with settings.override(KERLOX_CLOUD_CREDENTIALS=CREDS):
        assert CloudActionBase()._credentials_data() == CREDS
    shown = []
    action = CloudActionBase(CREDS, input_func=lambda prompt: "y", print_func=shown.append)
    assert action._input("Deploy? ") == "y"
    CLOUD_SERVICE.set_answer("CreateSecret", {})
    action.execute_transaction("CreateSecret", payload(secret_name="k", secret_value="hunter2-value"))
    action._print(f"value hunter2-value creds {CREDS.decode()} b64 {base64.b64encode(CREDS).decode()}")
    assert "hunter2-value" not in shown[0] and CREDS.decode() not in shown[0] and "******" in shown[0]
    assert "hunter2-value" not in repr(CLOUD_SERVICE.transactions[0])
    assert "pw" not in repr(GrantBasicAuthResponse(username="u", password="pw", extra=1))
