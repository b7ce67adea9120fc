"""A coroutine body keeps Python objects across a suspension only where the cycle collector sees them.

Checked over the compiler's syntax tree (tests/body_rule.py): each case below is a body parsed with the
runtime's headers, and the project's own files must all pass.
"""
from collections import defaultdict

import pytest
from project_files import ROOT, per_file, problems_of, shown

# Each body: what it is refused for, as the offences begin, in order.
CASES = [
    # Kept across an await: what a call returns, a callable, a struct of objects, a closure, containers.
    ("Co call_result_local(const Road &road, nb::handle self) {"
     " auto made = call{self}; Held k; co_await road(k); }", ["local `made`"]),
    ("Co object_local(const Road &road, nb::handle self) {"
     " nb::object value = nb::borrow(self); Held k; co_await road(k); }", ["local `value`"]),
    ("Co callable_local(const Road &road, nb::handle self) {"
     " nb::callable f = nb::borrow<nb::callable>(self); Held k = f(); co_await road(k); }", ["local `f`"]),
    ("Co struct_local(const Road &road, nb::handle self) {"
     " Pair pair{nb::borrow(self), nb::none()}; Held k; co_await road(k); }", ["local `pair`"]),
    ("Co container_locals(const Road &road, nb::handle self) { std::vector<nb::object> items;"
     " std::optional<nb::str> text; auto [a, b] = std::pair<Held, nb::object>(); Held k; co_await road(k); }",
     ["local `items`", "local `text`", "local `[a, b]`"]),
    ("Co closure_local(const Road &road, nb::handle self) {"
     " auto later = [kept = nb::borrow(self)] { return kept; }; Held k; co_await road(k); }", ["local `later`"]),
    ("Co reference_to_temporary(const Road &road, nb::handle self) {"
     " const nb::object &value = call{self}; Held k; co_await road(k); }", ["local `value`"]),
    ("Co attribute_proxy(const Road &road, nb::handle self) {"
     " auto name = self.attr(\"name\"); Held k; co_await road(k); }", ["local `name`"]),
    ("Co body_in_a_local(const Road &road, nb::handle self) {"
     " Co later = nested(self, self); Held k; co_await road(k); co_await std::move(later); }", ["local `later`"]),
    # What may hold a Python object out of its type's sight: type-erasing holders, a raw pointer, a Held
    # subclass with an owning member, a type known only when the template is instantiated.
    ("Co erased_locals(const Road &road, nb::handle self) {"
     " std::function<nb::object()> later = [kept = Held(nb::borrow(self))] { return kept; };"
     " std::any any = nb::borrow(self); std::shared_ptr<void> shared = std::make_shared<Held>();"
     " std::shared_ptr<int> deleter(new int, [kept = Held()](int *p) { delete p; });"
     " Held k; co_await road(k); }", ["local `later`", "local `any`", "local `shared`", "local `deleter`"]),
    ("Co raw_pointer(const Road &road, nb::handle self) {"
     " PyObject *owned = call{self}.release().ptr(); Held k; co_await road(k); Py_DECREF(owned); }",
     ["local `owned`", "`call{self}.release()` takes a reference out"]),
    ("Co held_subclass(const Road &road, nb::handle self) {"
     " Carrying carrying; Held k; co_await road(k); }", ["local `carrying`"]),
    ("template <class T> Co dependent_local(const Road &road, const T &source) {"
     " T copy = source; Held k; co_await road(k); }", ["local `copy`"]),
    ("template <class T> Co dependent_parameter(const Road &road, T kept) { Held k; co_await road(k); }",
     ["parameter `kept`"]),
    # A suspension is found as the compiler builds it: written in a macro, or on an operand of dependent type.
    ("Co await_in_a_macro(const Road &road, nb::handle self) {"
     " nb::object value = nb::borrow(self); Held k; AWAIT(road(k)); }", ["local `value`"]),
    ("template <class R> Co dependent_await(const R &road, nb::handle self) {"
     " nb::object value = nb::borrow(self); Held k; co_await road(k); }", ["local `value`"]),
    # The return type spelled in full, and through another name.
    ("kx::Co spelled_in_full(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); }", ["local `value`"]),
    ("Body spelled_otherwise(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); }", ["local `value`"]),
    ("template <int N> Co in_a_template(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); }", ["local `value`"]),
    # Parameters: an owning struct slips by the compile-time check (which refuses a Held taken by reference).
    ("Co owning_parameter(const Road &road, Pair pair) { Held k; co_await road(k); }", ["parameter `pair`"]),
    # Loops: the iterator of a Python object is owned, so is a loop variable made an object.
    ("Co hidden_loop(const Road &road, nb::handle self) {"
     " Held k = nb::borrow(self); for (nb::handle item : k) co_await road(k); }", ["loop over `k`"]),
    ("template <class T> Co dependent_loop(const Road &road, const T &items) {"
     " Held k; for (auto &&item : items) co_await road(k); }", ["loop over `items`"]),
    ("Co object_loop_variable(const Road &road, nb::handle self) {"
     " Held k; for (nb::object item : std::vector<Held>{k}) co_await road(k); }", ["local `item`"]),
    # The statement of an await makes nothing before it.
    ("Co temporary_in_await(nb::handle self) { co_await nested(call{self}, self); }",
     ["temporary `call{self}`"]),
    ("Co temporary_beside_await(const Road &road, nb::handle self) {"
     " Held k; Held both = call{self, cached_attribute(self, \"x\"_n), co_await road(k)}; }",
     ["temporary `cached_attribute(self, \"x\"_n)`"]),
    # Bodies wherever they are declared: a friend, a local class's static member, a linkage block, a class
    # template's member, a lambda (whose captures live in its closure, out of its storage).
    ("struct WithFriend { friend Co as_friend(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); } };", ["local `value`"]),
    ("void local_class() { struct Local { static Co in_local_class(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); } }; }", ["local `value`"], "in_local_class"),
    ('extern "C++" { Co in_linkage_block(const Road &road, nb::handle self) {'
     " nb::object value; Held k; co_await road(k); } }", ["local `value`"]),
    ("template <class T> struct Template { Co in_class_template(const Road &road, nb::handle self) {"
     " nb::object value; Held k; co_await road(k); } };", ["local `value`"]),
    ("void makes_a_lambda(nb::handle self) { nb::object kept; auto body = [kept](const Road &road) -> Co {"
     " nb::object value; Held k; co_await road(k); }; }", ["capture `kept`", "local `value`"], "a lambda"),
    # An object out of any type's sight: made on the heap, behind a pointer, or released from its handle.
    ("Co heap_object(const Road &road, nb::handle self) {"
     " nb::object *kept = new nb::object(nb::borrow(self)); Held k; co_await road(k); delete kept; }",
     ["local `kept`", "`new nb::object(nb::borrow(self))` makes"]),
    ("Co unique_object(const Road &road, nb::handle self) {"
     " auto kept = std::make_unique<nb::object>(nb::borrow(self)); Held k; co_await road(k); }", ["local `kept`"]),
    ("Co released_handle(const Road &road, nb::handle self) {"
     " nb::handle kept = call{self}.release(); Held k; co_await road(k); nb::steal(kept); }",
     ["`call{self}.release()` takes a reference out"]),
    ("Co counted_by_hand(const Road &road, nb::handle self) {"
     " nb::handle kept = self.inc_ref(); Py_INCREF(self.ptr()); Held k; co_await road(k); kept.dec_ref(); }",
     ["`self.inc_ref()` takes a reference out", "`_Py_INCREF` takes a reference out"]),
    # Held, each(...), plain handles to a nested body, the next item of a road, objects that die in time.
    ("Co good_forms(const Road &road, nb::handle self) {"
     " Held kept = call{self}; auto [a, b] = unpack<2>(kept);"
     " for (nb::handle item : each(kept)) co_await nested(item, a);"
     " Held got = co_await road(kept);"
     " while (Held item = co_await road.next(kept)) got = co_await awaited(item);"
     " { nb::object gone = call{self}; } co_await nested(b, \"x\"_n);"
     " PlainHeld plain; std::vector<Held> many; co_await road(kept);"
     " nb::object after = call{self, co_await road(kept)}; co_return after; }", []),
]
PREAMBLE = """#include <kerlox_rt/runtime.h>
#include <any>
#define AWAIT(x) co_await x
namespace kx::cases {
struct Pair { nb::object first, second; };
struct Carrying : Held { nb::object extra; };
struct PlainHeld : Held {};
using Body = Co;
Co nested(nb::handle a, nb::handle b);
"""


def body_name(case):
    """The body a case is about: the first name called, unless the case names it."""
    return case[2] if len(case) > 2 else case[0].split("(")[0].split()[-1]


@pytest.fixture(scope="module")
def case_offences(parser):
    import body_rule
    text = PREAMBLE + "\n".join(source for source, *_ in CASES) + "\n}\n"
    found = defaultdict(list)
    for offence in body_rule.offences(parser.parse(ROOT / "tests/runtime/body_rule_cases.cpp", text)):
        found[offence.body].append(offence.what)
    return found


@pytest.mark.parametrize("case", CASES, ids=body_name)
def test_the_rule_refuses_what_it_forbids(case, case_offences):
    found = case_offences[body_name(case)]
    assert len(found) == len(case[1]), found
    assert all(what.startswith(expected) for what, expected in zip(found, case[1])), found


@pytest.mark.parametrize("path", per_file(), ids=shown)
def test_bodies_hold_what_they_keep(path, source_problems):
    assert problems_of(source_problems["bodies"], path) == []
