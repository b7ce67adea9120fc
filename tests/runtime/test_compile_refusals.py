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
    "parenthesised method call": ('nb::object f(nb::handle o, nb::handle a) { return call(method(o, "m"_n), a); }',
                                  BRACES),
    "action without its transaction": (ACTION % "", "an action declares its class_name, class_doc and transaction"),
    "action with a null transaction": (ACTION % ", .transaction = nullptr", "could not convert"),
    "the allowed forms": ("Co nested(Held kept, nb::handle borrowed, const Namespace &ns) {\n"
                      "    Held waiting = call{kept, borrowed};\n"
                      "    co_return co_await awaited(waiting);\n}\n"
                      'nb::object f(nb::handle o, nb::handle a) {\n'
                      '    call{a, call{o}};\n'
                      '    Held kept = call{call{a}};\n'
                      '    return call{method(o, "m"_n), kept, kw<"flag">(true)};\n}\n'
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
