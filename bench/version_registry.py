"""bench/version_registry.py: the registration of the internal classes' versions (register_internal_classes and
aregister_internal_classes), native against plain Python.

A run makes a number of registrations in a row, each with a new version manager of its road.
"""
from types import SimpleNamespace

import harness
from python import class_version_registry_mixin as rendering

from kerlox.mixins import class_version_registry_mixin as native

REGISTRATIONS = (100, 1000)
SIDES = harness.sides(rendering, native)
METHODS = {"sync": "register_internal_classes", "async": "aregister_internal_classes"}
# The registering class and its manager: the mixin itself and a manager whose method is its own attribute, or a
# class that mixes it in and a manager whose method is its class's (another layout of what the lookups find).
SAME, OTHER = LAYOUTS = ("same layout", "other layout")


class Recorder:
    """A version manager that records what it is given, for the result check."""

    def __init__(self):
        self.registered = []

    def register_last_version(self, name, version):
        self.registered.append((name, version))


def registering(cls, method, times):
    register = getattr(cls, method)

    def run():
        for _ in range(times):
            register()
    return run


def check(managers):
    """Each side registers the five names, in order, with a new manager of its road."""
    results = {}
    for side, module in SIDES.items():
        for road, method in METHODS.items():
            recorder = Recorder()
            with harness.patched(SIDES.values(), **{managers[road]: lambda: recorder}):
                getattr(module.ClassVersionRegistryMixin, method)()
            results.setdefault(side, []).append(recorder.registered)
    harness.check_same("the registered versions", results)


MANAGERS = {"sync": "HistoricalSchemaVersionManager", "async": "AsyncHistoricalSchemaVersionManager"}


def on_stand_in(repeats):
    print("On the stand-in framework:")
    check(MANAGERS)
    for times in REGISTRATIONS:
        for road, method in METHODS.items():
            harness.compare(f"version registry, {times} registrations ({road})",
                            {side: harness.ready(registering(module.ClassVersionRegistryMixin, method, times))
                             for side, module in SIDES.items()}, repeats)


def own_work(repeats):
    """The same registrations with do-nothing managers."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    check(MANAGERS)

    class Manager:
        register_last_version = staticmethod(harness.first)

    for times in REGISTRATIONS:
        for layout in LAYOUTS:
            manager = SimpleNamespace(register_last_version=harness.first) if layout == SAME else Manager()
            outside = {name: harness.Nothing(manager) for name in MANAGERS.values()}
            classes = {side: module.ClassVersionRegistryMixin if layout == SAME
                       else type("Registering", (module.ClassVersionRegistryMixin,), {"note": None})
                       for side, module in SIDES.items()}
            shape = "" if layout == SAME else f", {layout}"
            with harness.patched(SIDES.values(), **outside):
                for road, method in METHODS.items():
                    harness.compare(f"own work: version registry, {times} registrations{shape} ({road})",
                                    {side: harness.ready(registering(cls, method, times))
                                     for side, cls in classes.items()}, repeats)


def main():
    options = harness.arguments(__doc__, repeats=7)
    if "stand-in" in options.sections:
        on_stand_in(options.repeats)
    if "own-work" in options.sections:
        own_work(options.repeats)


if __name__ == "__main__":
    main()
