"""bench/cloud_actions.py: cloud actions through their frame, native against plain Python.

A run makes a number of calls of one action: `ShowEnvsAction`, whose answer becomes a response record, and
`PutSecretAction`, which sends a payload of six keys and answers True.
"""
from types import SimpleNamespace

import harness
from python import cloud_actions as rendering

from kerlox.cloud.services.actions import put_secret, show_envs
from kerlox.cloud.services.actions.base import CloudActionBase, LocalCloudService

CALLS = (100, 1000)
SIDES = harness.sides(rendering, None)
NATIVE = {"ShowEnvsAction": show_envs, "PutSecretAction": put_secret}
def show_envs_calls(method, times):
    for _ in range(times):
        result = method(application_name="garage", application_uuid=None)
    return result


def put_secret_calls(method, times):
    for _ in range(times):
        result = method("token", "s3cret", "dev", application_name="garage")
    return result


# (class, `times` calls of its action, the transaction it sends, what the service answers)
ACTIONS = [
    ("ShowEnvsAction", show_envs_calls, "EnvList", {"envs": [{"name": "dev"}, {"name": "prod"}], "details": None}),
    ("PutSecretAction", put_secret_calls, "CreateSecret", {}),
]
# The action as its constructor leaves it, then the stand-in methods added; or a dictionary of another layout.
SAME, OTHER = LAYOUTS = ("same layout", "other layout")


def classes(name):
    """The action's class by side: the rendering's, then the native module's."""
    by_side = {side: getattr(module, name) for side, module in SIDES.items() if module is not None}
    by_side["native"] = getattr(NATIVE[name], name)
    return by_side


def calling(action, calls, times):
    method = action.action
    return lambda: calls(method, times)


def on_stand_in(repeats):
    print("On the stand-in framework:")
    for name, calls, transaction, answer in ACTIONS:
        for times in CALLS:
            services, actions = {}, {}
            for side, cls in classes(name).items():
                services[side] = LocalCloudService()
                services[side].set_answer(transaction, lambda payload, answer=answer: answer)
                actions[side] = cls(b"credentials", service=services[side])
            harness.check_same(f"{name}'s result", {side: calling(action, calls, 1)()
                                                    for side, action in actions.items()})
            harness.check_same(f"{name}'s transactions", {side: [(t.name, t.payload) for t in service.transactions]
                                                          for side, service in services.items()})
            harness.compare(f"cloud action {name}, {times} calls",
                            {side: harness.ready(calling(action, calls, times)) for side, action in actions.items()},
                            repeats)


def own_work(repeats):
    """The same calls with the base's methods, the record and Base64 replaced by do-nothing stand-ins."""
    print("Own work (outside objects replaced by do-nothing stand-ins):")
    credentials = harness.Nothing(b"credentials")
    outside = dict(base64=harness.module("base64", b64encode=harness.first), ShowEnvsResponse=SimpleNamespace)
    # Measured with a record that costs nothing to make: the check has seen the record made right.
    measured = dict(outside, ShowEnvsResponse=harness.Nothing())
    modules = [module for module in SIDES.values() if module is not None] + list(NATIVE.values())
    for (name, calls, transaction, answer), times, layout in [
            (action, times, layout) for action in ACTIONS for times in CALLS for layout in LAYOUTS]:
        sent, actions = {}, {}
        for side, cls in classes(name).items():
            action = cls(b"credentials")
            # The check's sending keeps what it is given; the measured one answers at once.
            methods = {"_credentials_data": credentials,
                       "execute_transaction": lambda *request, side=side: sent.setdefault(side, request) and answer}
            if layout == SAME:
                action.__dict__.update(methods)
            else:
                action.__dict__ = {**methods, "note": None, **action.__dict__}
            actions[side] = action
        shape = "" if layout == SAME else f", {layout}"
        with harness.patched(modules, **outside):
            harness.check_same(f"{name}'s result", {side: calling(action, calls, 1)()
                                                    for side, action in actions.items()})
            harness.check_same(f"{name}'s transaction", sent)
            for action in actions.values():
                action.execute_transaction = harness.Nothing(answer)
        with harness.patched(modules, **measured):
            harness.compare(f"own work: cloud action {name}, {times} calls{shape}",
                            {side: harness.ready(calling(action, calls, times))
                             for side, action in actions.items()}, repeats)


def main():
    options = harness.arguments(__doc__, repeats=7)
    if "stand-in" in options.sections:
        on_stand_in(options.repeats)
    if "own-work" in options.sections:
        own_work(options.repeats)


if __name__ == "__main__":
    main()
