"""Errors of the framework."""


class KerloxError(Exception):
    """Base error of the framework."""


class MigrationsError(KerloxError):
    """A migration could not be applied."""


class KerloxCloudError(KerloxError):
    """A cloud transaction failed."""


class KerloxCloudAlreadyDeployedError(KerloxCloudError):
    """The deployment to be created already exists."""


class KerloxCloudTransactionError(KerloxCloudError):
    """The cloud service refused or could not answer a transaction."""


class KerloxCloudCredentialsError(KerloxCloudError):
    """No cloud credentials are available."""
