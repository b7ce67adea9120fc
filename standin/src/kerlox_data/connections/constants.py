"""Keys of rows and records."""
METADATA_KEY = "_metadata"
PRIMARY_PARTITION_KEY = "_object_id"
SECONDARY_PARTITION_KEY = "_object_version"
