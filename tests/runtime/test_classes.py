"""Classes built by the runtime are real interpreter classes made by their metaclass."""
import abc
import dataclasses
import enum

import pytest

from kerlox_testing import runtime_probe as probe


def test_class_statement_attributes():
    shape = probe.Shape
    assert type(shape) is abc.ABCMeta
    assert (shape.__module__, shape.__qualname__, shape.__doc__) == (
        "kerlox_testing.runtime_probe", "Shape", "An abstract shape.")
    assert shape.__abstractmethods__ == frozenset({"area"})


def test_text_enumeration_members_are_texts_and_looked_up_by_value():
    colour = probe.Colour
    assert colour.__bases__ == (str, enum.Enum)
    assert list(colour) == [colour.RED, colour.BLUE]
    assert colour("red") is colour.RED and colour.RED == "red"
    assert {colour.RED, colour.BLUE} == {"red", "blue"}
    with pytest.raises(ValueError):
        colour("RED")


def test_record_is_a_standard_dataclass_with_text_annotations():
    point = probe.Point
    assert dataclasses.is_dataclass(point)
    assert point.__annotations__ == {"x": "int", "y": "int"}
    assert point(1) == point(x=1, y=0) and repr(point(1, 2)) == "Point(x=1, y=2)"
    with pytest.raises(TypeError):
        hash(point(1))
