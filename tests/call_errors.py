"""A native function's argument errors against those of a Python function of the same signature and name."""
import asyncio
import inspect

from kerlox_testing import runtime_probe as probe


def python_twin(native):
    """A Python function of `native`'s parameters and qualified name, an `async def` for a coroutine function."""
    parameters, defaults, starred = [], {}, False
    for name, parameter in inspect.signature(native).parameters.items():
        if parameter.kind is parameter.KEYWORD_ONLY and not starred:
            parameters.append("*")
            starred = True
        if parameter.default is parameter.empty:
            parameters.append(name)
        else:
            defaults[f"default_{name}"] = parameter.default
            parameters.append(f"{name}=default_{name}")
    keyword = "async def" if asyncio.iscoroutinefunction(native) else "def"
    namespace = dict(defaults)
    exec(f"{keyword} twin({', '.join(parameters)}):\n    pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = native.__qualname__
    return twin


def wrong_calls(native):
    """Calls that a function of `native`'s parameters may refuse: too few, too many, wrong keywords."""
    parameters = inspect.signature(native).parameters.values()
    positional = [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty]
    keyword_only = [p.name for p in parameters if p.kind is p.KEYWORD_ONLY]
    too_many = tuple(range(len(positional) + 2))
    calls = [((), {}), (tuple(range(len(required))), {}), (too_many, {}), ((), {"unknown": 1}),
             (too_many, {"unknown": 1})]
    if positional:
        calls.append(((0,), {positional[0]: 1}))
    if keyword_only:
        calls += [(too_many, {keyword_only[0]: 1}), (too_many, dict.fromkeys(keyword_only, 1))]
    return [lambda f, args=args, keywords=keywords: f(*args, **keywords) for args, keywords in calls] + [
        # Keyword names handed over as they are, one of them no text.
        lambda f: probe.call_with_keyword_names(f, (), (1,), (1,)),
    ]


def refusal(function, call):
    """The text of the TypeError that `call(function)` raises; None when the call binds."""
    try:
        result = call(function)
    except TypeError as error:
        return str(error)
    if inspect.iscoroutine(result):
        result.close()
    return None


def assert_refused_as_python_refuses(native):
    """Each wrong call that a Python function of the same signature and name refuses, `native` refuses
    with the same text; a call that binds is not made on `native`."""
    twin = python_twin(native)
    for call in wrong_calls(native):
        expected = refusal(twin, call)
        if expected is not None:
            assert refusal(native, call) == expected
