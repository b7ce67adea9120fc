"""Create the garage application's classes."""
from kerlox.migration.migrations import CreateClass, Migration as BaseMigration
from kerlox_utils.models.enums import SchemaTypes

GARAGE = {
    "title": "Garage",
    "description": "A place that keeps cars.",
    "meta_class": "ClassObject",
    "required": ["name"],
    "properties": {"name": {"type": "string"}},
}
CAR = {
    "title": "Car",
    "description": "A car kept in a garage.",
    "meta_class": "ClassObject",
    "required": ["plate"],
    "properties": {"plate": {"type": "string"}, "wheels": {"type": "integer", "default": 4}},
}


class Migration(BaseMigration):
    operations = [
        CreateClass(class_name="Garage", new_schema=GARAGE, schema_type=SchemaTypes.USER),
        CreateClass(class_name="Car", new_schema=CAR, schema_type=SchemaTypes.USER),
    ]
