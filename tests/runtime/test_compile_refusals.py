"""Mistakes that the types refuse when the code compiles: each snippet is compiled against the runtime's and
the cloud frame's headers, and must be refused with the message that names its rule."""
import pytest
from compile_probe import compile_each

PRELUDE = '#include <kerlox_rt/runtime.h>\n#include "action_frame.h"\nusing namespace kx;\n'
BRACES = "arguments_go_in_braces"
HELD = "a body takes a Held by value"
ACTION = 'void define(nb::module_ m) { cloud::define_action(m, {.class_name = "A", .class_doc = "An action."%s}); }'

# name: (source, a text of the refusal; None: it compiles)
SNIPPETS = {
    **{f"body taking {spelling}": (f"Co nested({spelling} kept) {{ co_return nb::none(); }}", HELD)
       for spelling in ("Held &", "const Held &", "Held &&")},
    "parenthesised call": ("nb::object g();\nnb::object h();\n"
                           "nb::object f(nb::handle f) { return call(f, g(), h()); }", BRACES),
    "parenthesised method call": (
        'nb::object f(nb::handle o, nb::handle a) { return call(cached_method(o, "m"_n), a); }', BRACES),
    # A lookup cache lives for the process and serves its one name: none made for a call, none by a run-time name.
    "a method cache made for one call": (
        'nb::object f(nb::handle o) { return call{cached_method(o, MethodCache{"m"_n})}; }',
        "a cache made for one call learns nothing"),
    "a global made for one lookup": ('nb::object f(const Namespace &ns) { return ns[Global{"x"}]; }',
                                     "a Global made for one lookup learns nothing"),
    **{f"a cached {kind} by a run-time name": (f"nb::object f(nb::handle o, nb::handle name) {{ return {read}; }}",
                                               f"no matching function for call to ‘cached_{kind}(")
       for kind, read in (("method", "call{cached_method(o, name)}"), ("attribute", "cached_attribute(o, name)"))},
    "action without its transaction": (ACTION % "", "an action declares its class_name, class_doc and transaction"),
    "action with a null transaction": (ACTION % ", .transaction = nullptr", "could not convert"),
    "the allowed forms": ("Co nested(Held kept, nb::handle borrowed, const Namespace &ns) {\n"
                      "    Held waiting = call{kept, borrowed};\n"
                      "    co_return co_await awaited(waiting);\n}\n"
                      'nb::object f(nb::handle o, nb::handle a) {\n'
                      '    call{a, call{o}};\n'
                      '    Held kept = call{call{a}};\n'
                      '    return call{cached_method(o, "m"_n), kept, kw<"flag">(true)};\n}\n'
                      + ACTION % ', .transaction = "T", .params = {cloud::env_name()}, .payload = {"env_name"}',
                      None),
}


@pytest.fixture(scope="module")
def compiled():
    """{name: (exit status, messages)}: every snippet compiled at once, each by its own compiler."""
    return compile_each({name: PRELUDE + source + "\n" for name, (source, _) in SNIPPETS.items()})


@pytest.mark.parametrize("name", SNIPPETS)
def test_a_broken_rule_does_not_compile(compiled, name):
    status, messages = compiled[name]
    refusal = SNIPPETS[name][1]
    if refusal is None:
        assert status == 0, messages
    else:
        assert status != 0 and refusal in messages, messages
