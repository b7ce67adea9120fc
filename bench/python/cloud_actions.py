"""bench/python/cloud_actions.py: two cloud actions as plain Python, one that answers with a record and one that
sends a payload of several keys.

The actions derive from the native classes: their constructors and base methods are not part of an action."""
import base64

from kerlox.cloud.models.base import ShowEnvsResponse
from kerlox.cloud.services.actions import put_secret, show_envs


def _check_text(name, value):
    if type(value) is not str:
        raise TypeError(f"Argument '{name:.200}' has incorrect type (expected str, got {type(value).__name__:.200})")


class ShowEnvsAction(show_envs.ShowEnvsAction):
    def action(self, *, application_name=None, application_uuid=None):
        encrypted_data = self._credentials_data()
        answer = self.execute_transaction("EnvList", {
            "data": base64.b64encode(encrypted_data).decode("utf-8"),
            "application_uuid": application_uuid,
            "application_name": application_name,
        })
        return ShowEnvsResponse(**answer)


class PutSecretAction(put_secret.PutSecretAction):
    def action(self, secret_name, secret_value, env_name, application_uuid=None, application_name=None):
        _check_text("secret_name", secret_name)
        _check_text("secret_value", secret_value)
        _check_text("env_name", env_name)
        encrypted_data = self._credentials_data()
        self.execute_transaction("CreateSecret", {
            "data": base64.b64encode(encrypted_data).decode("utf-8"),
            "secret_name": secret_name,
            "secret_value": secret_value,
            "env_name": env_name,
            "application_uuid": application_uuid,
            "application_name": application_name,
        })
        return True
