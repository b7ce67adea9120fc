"""Native coroutines and generators against compiled ones: each scenario runs in its own child interpreter
for each kind, so that a crash fails that scenario alone, and both kinds must end the same way."""
import ast
import subprocess
import sys

import parity_scenarios
import pytest

REFUSED = ("raised", "ValueError", "coroutine already executing", None, None)
REUSED = ("raised", "RuntimeError", "cannot reuse already awaited coroutine", None, None)


def every_reentry_refused(resumption, result):
    """The outcome of a re-entry scenario in which each re-entry is refused and the first resumption ends."""
    return ["first", ("hook", resumption), *[(resumption, reentry, REFUSED) for reentry in ("send", "throw", "close")],
            ("running", True), result, REUSED]


# Where this interpreter's own coroutine is no reference: while a throw() or close() resumes the awaited
# object, a re-entrant throw() is handed to that object again, and after a throw() the coroutine's frame is
# broken (SystemError "unknown opcode"). The native coroutine refuses that re-entry as it refuses the others.
INTERPRETER_FAULTS = {
    f"reenter_coroutine_during_{resumption}{where}": every_reentry_refused(resumption, result)
    for resumption, result in [("throw", ("raised", "StopIteration", "caught", "caught", None)),
                               ("close", ("value", None))]
    for where in ("", "_from_thread")
}


def outcome_in_child(name, kind):
    child = subprocess.run([sys.executable, parity_scenarios.__file__, name, kind],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"the {kind} run of {name} ended with {child.returncode}:\n{child.stderr}"
    assert kind == "python" or child.stderr == ""
    return ast.literal_eval(child.stdout.splitlines()[-1])


def test_the_reference_for_interpreter_faults_is_what_send_shows():
    assert outcome_in_child("reenter_coroutine_during_send", "python") == every_reentry_refused(
        "send", ("raised", "StopIteration", "sent 'value'", "sent 'value'", None))


@pytest.mark.parametrize("name", list(parity_scenarios.SCENARIOS))
def test_native_ends_as_compiled(name):
    expected = INTERPRETER_FAULTS.get(name) or outcome_in_child(name, "python")
    assert outcome_in_child(name, "native") == expected
