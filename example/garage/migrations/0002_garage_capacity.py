"""Garages gain a capacity, which the data migration sets to 2 in every stored garage.

Going back, the capacity goes again; the data migration has nothing to undo."""
from kerlox.migration.migrations import MigrateData, Migration as BaseMigration, UpdateClass
from kerlox_utils.models.enums import SchemaTypes

OLD_GARAGE = {
    "title": "Garage",
    "description": "A place that keeps cars.",
    "meta_class": "ClassObject",
    "required": ["name"],
    "properties": {"name": {"type": "string"}},
}
NEW_GARAGE = {**OLD_GARAGE, "properties": {"name": {"type": "string"}, "capacity": {"type": "integer"}}}


def set_default_capacity(schemas):
    """Give every stored garage room for two cars."""
    garage = schemas.get_model("Garage")
    for stored in garage.objects.execute():
        stored.capacity = 2
        stored.save()


class Migration(BaseMigration):
    operations = [
        UpdateClass(class_name="Garage", old_schema=OLD_GARAGE, new_schema=NEW_GARAGE, schema_type=SchemaTypes.USER),
        MigrateData(set_default_capacity, MigrateData.noop),
    ]
