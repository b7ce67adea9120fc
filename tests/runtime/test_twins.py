"""What describes a twin is named field by field, lives for the process, and gives each method its name once.

The compile-time refusals are shown by compiling small units against the runtime's headers
(tests/compile_probe.py); each must fail for its own reason, and the good form must compile.
"""
import pytest

from compile_probe import compile_each
from kerlox_testing import runtime_probe as probe

PREAMBLE = """#include <kerlox_rt/runtime.h>
using namespace kx;
struct Twin {
    NamedFields<Twin> named{};
    const char *name;
    Road road;
    Global service;
};
Twin sync_twin{.name = "Store", .road = sync_road, .service = {"Service"}};
Co steps(const Twin &twin, nb::handle self);
auto run = [](const Twin &twin, Args &a) { return steps(twin, a[0]); };
"""
# Each unit after the preamble: what the compiler says when it refuses it (None: it compiles cleanly).
CASES = {
    "named fields, a twin of static storage": (
        'FunctionSpec fetch() { return road_method<sync_twin>({.name = "fetch"}, run); }\n'
        'FunctionSpec load() { static Twin kept{.name = "Kept", .road = async_road}; '
        'return road_method<kept>({.name = "load"}, run); }', None),
    "positional fields": ('Twin async_twin{"AsyncStore", async_road, {"AsyncService"}};', "could not convert"),
    # By position, the first value is the one no list can give.
    "positional fields after an empty first": (
        'Twin async_twin{{}, "AsyncStore", async_road};', "would use explicit constructor"),
    "positional fields after a made first": (
        'Twin async_twin{NamedFields<Twin>{}, "AsyncStore", async_road};', "is private within this context"),
    "positional fields in parentheses": (
        'Twin async_twin(NamedFields<Twin>(), "AsyncStore", async_road);', "is private within this context"),
    "positional fields after another twin's first": (
        'Twin async_twin{sync_twin.named, "AsyncStore", async_road};', "use of deleted function"),
    "the first field named and given a value": (
        'Twin async_twin{.named = {}, .name = "AsyncStore", .road = async_road};', "would use explicit constructor"),
    "a twin on the stack": (
        'FunctionSpec fetch() { Twin local{.name = "Local", .road = sync_road}; '
        'return road_method<local>({.name = "fetch"}, run); }', "is not a valid template argument"),
    "a copied twin": ("Twin copied = sync_twin;", "deleted function ‘kx::NamedFields<Twin>::NamedFields(const"),
    "no named fields": (
        "struct Bare { const char *name; Road road; };\n"
        'Bare bare{.name = "Bare", .road = sync_road};\n'
        'FunctionSpec fetch() { return road_method<bare>({.name = "fetch"}, '
        "[](const Bare &, Args &a) { return steps(sync_twin, a[0]); }); }", "‘twin.named’ is invalid"),
    "named fields not first": (
        "struct Loose { const char *name; NamedFields<Loose> named{}; Road road; };\n"
        'Loose loose{.name = "Loose", .road = sync_road};\n'
        'FunctionSpec fetch() { return road_method<loose>({.name = "fetch"}, '
        "[](const Loose &, Args &a) { return steps(sync_twin, a[0]); }); }",
        "offsetof(T, named) == 0 [with T = Loose]"),
}


@pytest.fixture(scope="module")
def said():
    """{case: what the compiler said}, every case compiled at once."""
    compiled = compile_each({case: PREAMBLE + source for case, (source, _) in CASES.items()})
    return {case: messages for case, (_, messages) in compiled.items()}


@pytest.mark.parametrize("case", CASES)
def test_a_twin_compiles_only_in_its_one_form(case, said):
    expected = CASES[case][1]
    if expected is None:
        assert said[case] == ""
    else:
        assert "error:" in said[case] and expected in said[case], said[case]


def test_a_twin_method_takes_no_body_of_its_own():
    with pytest.raises(TypeError, match=r"^ProbeTwin\.load: a twin's method takes its body from the twin$"):
        probe.define_twin_method_with_body()
