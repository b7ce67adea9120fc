"""Initial migration of the framework core: the base type Object and the class
tables ClassObject and ClassObjectMeta that store every other class.

(Stand-in data: runs against the product's kerlox.migration.migrations.)
"""
from kerlox.migration.migrations import CreateClass, Migration as BaseMigration
from kerlox_utils.models.enums import SchemaTypes


class Migration(BaseMigration):
    operations = [
        CreateClass(
            class_name="Object",
            new_schema={   'title': 'Object',
    'description': 'Base type of every stored object; keeps whatever fields it is given.',
    'additional_properties': True,
    'properties': {}},
            schema_type=SchemaTypes.TYPE,
        ),
        CreateClass(
            class_name="ClassObject",
            new_schema={   'title': 'ClassObject',
    'description': 'Stored definition of a class whose meta class is ClassObject.',
    'meta_class': 'ClassObject',
    'required': ['title'],
    'properties': {   'title': {'type': 'string'},
                      'description': {'type': 'string'},
                      'type': {'type': 'string'},
                      'meta_class': {'type': 'string'},
                      'properties': {'type': 'object'},
                      'required': {'type': 'array', 'items': {'type': 'string'}},
                      'additional_properties': {'type': 'boolean'}}},
            schema_type=SchemaTypes.CORE,
        ),
        CreateClass(
            class_name="ClassObjectMeta",
            new_schema={   'title': 'ClassObjectMeta',
    'description': 'Metadata of a stored class: where its schema comes from.',
    'meta_class': 'ClassObject',
    'required': ['title'],
    'properties': {   'title': {'type': 'string'},
                      'class_schema_type': {'type': 'string'},
                      'meta_class': {'type': 'string'}}},
            schema_type=SchemaTypes.CORE,
        ),
    ]
