"""Names used by historical queries."""
from kerlox_data.connections.constants import METADATA_KEY

# Key of the metadata mapping in a saved class-object record.
METADATA_FIELD = METADATA_KEY
# Table name under which a historical query reaches an object's metadata.
METADATA_TABLE_ALIAS = "__metadata__"
# Metadata field naming the next version of an object (null on the latest).
NEXT_VERSION_FIELD = "next_version"
