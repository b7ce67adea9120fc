"""Ctrl-C stops the suite within moments, wherever it lands, with pytest's status 2 and its summary.

Python raises KeyboardInterrupt wherever the main thread is when Ctrl-C comes. In a finaliser or a weakref
callback, as while a test collects garbage, the interpreter reports it as ignored and the run goes on. So the
handler records the Ctrl-C and raises it only where pytest can take it: while the session runs, and not while
the collector runs its finalisers; one that comes then is raised once the collection is over, in the code that
started it. One swallowed by a finaliser run as a last reference went is raised again in the code that dropped
that reference. Until pytest has taken it, it comes again every half second (a catch-all may have swallowed
it), and each test checks for it before it starts. A second Ctrl-C ends the process at once, as Python's own
handling would.
"""
import functools
import gc
import os
import signal
import sys
import threading
import time

import pytest

AGAIN_AFTER = 0.5  # seconds


class Interrupt:
    """What is known of the Ctrl-C and of where the run is."""

    def __init__(self):
        self.pressed = False  # a Ctrl-C came
        self.taken = False  # pytest stopped on it
        self.session_runs = False  # pytest reports an interrupt raised now
        self.session_over = False
        self.collecting = False  # the garbage collector runs, and with it finalisers
        self.sent_again = False  # the next SIGINT is the one sent here, not a Ctrl-C
        self.deferred = False  # it came while the collector ran
        self.raised_at = None  # when it was last raised
        self.session = None

    def due(self):
        return self.pressed and not self.taken and self.session_runs

    def raise_where_safe(self):
        __tracebackhide__ = True  # pytest shows where the Ctrl-C landed
        if self.due():
            self.deferred = self.collecting
            if not self.collecting:
                self.raised_at = time.monotonic()
                raise KeyboardInterrupt

    def on_sigint(self, signum, frame):
        __tracebackhide__ = True
        if self.sent_again:
            self.sent_again = False
        elif self.pressed:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        else:
            self.pressed = True
            threading.Thread(target=self.send_again, args=(threading.main_thread().ident,), daemon=True,
                             name="ctrl-c again").start()
        self.raise_where_safe()

    def send_again(self, main_thread):
        """Raise the interrupt again until pytest has taken it. A signal, unlike a flag, also wakes the main
        thread from a wait."""
        while not (self.taken or self.session_over):
            time.sleep(AGAIN_AFTER / 5)
            if self.due() and time.monotonic() - (self.raised_at or 0) >= AGAIN_AFTER:
                self.sent_again = True
                signal.pthread_kill(main_thread, signal.SIGINT)

    def on_collector(self, phase, info):
        self.collecting = phase == "start"
        if phase == "stop" and self.deferred:
            self.raise_in(sys._getframe(1))  # the code that started the collection

    def on_unraisable(self, unraisable, report):
        """An interrupt raised in a finaliser run as a last reference went is swallowed there: raise it in the
        code that dropped the reference. Anything else is reported as before."""
        if not (issubclass(unraisable.exc_type, KeyboardInterrupt) and self.due()):
            report(unraisable)
        elif self.collecting:
            self.deferred = True
        else:
            self.raise_in(sys._getframe(1))

    def raise_in(self, frame):
        """Raise the interrupt at the frame's next line, or as it returns: raised in a finaliser or a callback of
        the collector, it would be reported as ignored."""
        if self.due() and sys.gettrace() is None:
            frame.f_trace = self.raise_once_traced
            sys.settrace(lambda frame, event, arg: None)

    def raise_once_traced(self, frame, event, arg):
        __tracebackhide__ = True
        sys.settrace(None)
        frame.f_trace = None
        self.raise_where_safe()


interrupt = Interrupt()
# Installed when pytest reads this module, before the session: a Ctrl-C from here on is recorded.
signal.signal(signal.SIGINT, interrupt.on_sigint)
gc.callbacks.append(interrupt.on_collector)


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    """After pytest's own hook for unraisable exceptions is in: this one comes first."""
    sys.unraisablehook = functools.partial(interrupt.on_unraisable, report=sys.unraisablehook)


@pytest.hookimpl(tryfirst=True)
def pytest_collection(session):
    interrupt.session = session
    interrupt.session_runs = True
    interrupt.raise_where_safe()


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_runtest_setup(item):
    """An interrupt while the fixtures are set up becomes the test's error: pytest then reports the set-up and
    tears down what was set up as after any error (its teardown of tmp_path needs that report), and the run
    stops after the test."""
    interrupt.raise_where_safe()
    try:
        return (yield)
    except KeyboardInterrupt:
        if not interrupt.pressed:
            raise
        interrupt.taken = True
        item.session.shouldstop = "Ctrl-C"  # pytest says "Interrupted: Ctrl-C"
        pytest.fail("interrupted (Ctrl-C) while its fixtures were set up", pytrace=False)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item):
    interrupt.raise_where_safe()


@pytest.hookimpl(tryfirst=True)
def pytest_keyboard_interrupt(excinfo):
    interrupt.taken = interrupt.pressed


@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish(session):
    """From here pytest cannot report an interrupt raised in its hooks: one that comes now, or was never raised,
    still ends the run as interrupted."""
    interrupt.session_runs, interrupt.session_over = False, True
    if interrupt.pressed and not interrupt.taken:
        session.shouldstop = session.shouldstop or "Interrupted: Ctrl-C"
        session.exitstatus = pytest.ExitCode.INTERRUPTED


def pytest_unconfigure(config):
    if interrupt.pressed and interrupt.session is not None:
        interrupt.session.exitstatus = pytest.ExitCode.INTERRUPTED
    gc.callbacks.remove(interrupt.on_collector)
