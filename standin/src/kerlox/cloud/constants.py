"""Constants of the cloud service client."""
# Label of the environment sub-domain in the deploy action's fallback API address.
KERLOX_ENV_SUBDOMAIN = "env"
