"""The native generator through the schema loader: re-entry refused, and a loader that keeps it collected."""
import gc
import weakref

import pytest

from kerlox.migration.schema_sources import JsonClassSchemaLoader
from kerlox_utils.models.data_models.schema import ObjectSchema


class Loader(JsonClassSchemaLoader):
    """Serves fixed schemas; `during_load` runs while the generator produces its first item."""

    def __init__(self, during_load=lambda loader: None):
        super().__init__("unused")
        self.during_load = during_load

    def _enriched_user_schemas(self):
        self.during_load(self)
        return [ObjectSchema(title="Car"), ObjectSchema(title="Garage")]


def test_a_step_that_asks_its_own_generator_again_is_refused():
    refused = []

    def ask_again(loader):
        for request in (next, lambda generator: generator.send(None), lambda generator: generator.close()):
            with pytest.raises(ValueError, match="^generator already executing$"):
                request(loader.schemas)
            refused.append(True)

    loader = Loader(ask_again)
    loader.schemas = loader.iter_app_schemas()
    assert [record.object_schema.title for record in loader.schemas] == ["Car", "Garage"]
    assert refused == [True, True, True]


@pytest.mark.parametrize("started", [False, True])
def test_a_loader_that_keeps_its_generator_is_collected(started):
    loader = Loader()
    loader.schemas = loader.iter_app_schemas()
    if started:
        next(loader.schemas)
    watched = weakref.ref(loader.schemas)
    del loader
    gc.collect()
    assert watched() is None
