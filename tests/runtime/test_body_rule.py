"""A coroutine body keeps Python objects across a suspension only where the cycle collector sees them.

Its parameters, and what a road awaits, are checked when it compiles; its locals and its awaits here.
Inside a function returning `Co`: an owned object is a `Held` (or a member of a local made of them); a loop
over Python objects is `each(...)`, whose state is held; and a statement that awaits makes no other object
first, since a temporary lives until its statement ends, across the suspension. An `nb::object` kept across
an `await` would hide what it refers to from the collector.
"""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCES = sorted(p for d in ("src", "runtime", "tests/native") for p in (ROOT / d).rglob("*") if p.suffix in (".cpp", ".h"))

BODY_START = re.compile(r"^(?:template <[^\n]*>\n)?(?:static |inline )?Co (\w+)\(", re.M)
OWNED_LOCAL = re.compile(
    r"(?<![\w:<])(?:nb::(?:object|list|dict|tuple|str|set|int_|float_|bool_|iterator|module_)"
    r"|std::(?:vector|optional|array)<nb::\w+>|Method)\s+\w+\s*(?:[=;({,]|$)")
HIDDEN_LOOP = re.compile(r"for \((?:nb::handle|auto|nb::object)[ &]*\w+ : (?!each\(|\{)")
# What an await's statement may be, and what may be awaited: a local, or a nested body given plain names.
_SIMPLE = r"(?:\w+(?:\.\w+)*|std::move\(\w+\)|nb::borrow\(\w+\)|\"\"_n)"
_AWAITED = (rf"(?:(?:\w+\.)?road(?:\.next)?\(\w+\)|awaited\(\w+\)"
            rf"|\w+(?:<[^<>]*>)?\((?:{_SIMPLE}(?:, {_SIMPLE})*)?\))")
AWAIT_STATEMENT = re.compile(rf"(?:(?:Held )?\w+ = |co_return )?co_await {_AWAITED};|while \(Held \w+ = co_await {_AWAITED}\)")


def strip_comments_and_texts(source):
    source = re.sub(r"//[^\n]*", "", source)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', source)


def bodies(source):
    """(name, text) of every function returning Co, its text from the signature to the closing brace."""
    for match in BODY_START.finditer(source):
        opening = source.find("{", source.find(")", match.end()))
        if source.find(";", match.end(), opening) != -1:
            continue  # a declaration
        depth, at = 0, opening
        while True:
            depth += {"{": 1, "}": -1}.get(source[at], 0)
            at += 1
            if depth == 0:
                break
        yield match.group(1), source[opening:at]


def await_statements(body):
    """The statement of every await, its white space collapsed."""
    for at in (m.start() for m in re.finditer(r"\bco_await\b", body)):
        start = max(body.rfind(c, 0, at) for c in ";{}") + 1
        if body[start:at].strip().startswith("while ("):
            depth, end = 0, body.index("(", start)
            while True:
                depth += {"(": 1, ")": -1}.get(body[end], 0)
                end += 1
                if depth == 0:
                    break
        else:
            end = body.index(";", at) + 1
        yield " ".join(without_control_headers(body[start:end]).split())


def without_control_headers(statement):
    """The statement without the `for (...)`, `if (...)` or `else` that lead to it on the same line."""
    statement = statement.strip()
    while match := re.match(r"(?:else\b|(?:for|if) \()", statement):
        if match.group().startswith("else"):
            statement = statement[4:].strip()
            continue
        depth, end = 0, statement.index("(")
        while True:
            depth += {"(": 1, ")": -1}.get(statement[end], 0)
            end += 1
            if depth == 0:
                break
        statement = statement[end:].strip()
    return statement


def offences(source):
    for name, body in bodies(strip_comments_and_texts(source)):
        for line in body.splitlines():
            if OWNED_LOCAL.search(line) or HIDDEN_LOOP.search(line):
                yield f"{name}: {line.strip()}"
        for statement in await_statements(body):
            if not AWAIT_STATEMENT.fullmatch(statement):
                yield f"{name}: {statement}"


def test_the_rule_finds_what_it_forbids():
    source = (
        "Co good(const Twin &twin, nb::handle self) {\n"
        "    Held kept = call{f};\n    for (nb::handle x : each(kept)) co_await g(x, nb::borrow(kept));\n"
        "    Held got = co_await twin.road(kept);\n    while (Held item = co_await twin.road.next(kept))\n"
        "        got = co_await awaited(item);\n    co_return co_await nested<1>(twin.road, \"x\"_n);\n}\n"
        "template <Literal L>\nCo bad(nb::handle self) {\n"
        "    nb::object kept = call{f};\n    nb::list items;\n    for (nb::handle x : kept) g(x);\n"
        "    std::vector<nb::object> parts = unpack(x, 2);\n    Method m = method(self, name);\n"
        "    co_await g(call{f});\n"
        "    append(items, co_await twin.road(kept));\n}\n"
        "Co declared(nb::handle self);\nnb::object plain() { nb::object fine; return fine; }\n")
    assert [o.split(":")[0] for o in offences(source)] == ["bad"] * 7


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_bodies_hold_what_they_keep(path):
    assert list(offences(path.read_text())) == []
