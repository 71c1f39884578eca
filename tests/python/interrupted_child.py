"""Interrupts a walk that cannot end on its own, from a thread that runs only
while the walk has let the interpreter lock go, and helpers that mark a
signal from inside a call."""

import contextlib
import ctypes
import functools
import json
import os
import signal
import subprocess
import sys

import _zelpy

# The progress callback is a list's append, which runs no Python code, so the
# counting thread can take the lock during the call only where the call lets
# it go. After 20 such ticks it sends SIGINT, which the walk's next cancel
# check takes: no clock decides whether the signal comes before the end.
CHILD = r"""
import json, os, signal, sys, threading, time
import _zelpy

sys.setswitchinterval(1.0)
events, report = [], {"ticks": 0}

def count():
    while True:
        time.sleep(0.002)
        if events:
            report["ticks"] += 1
            if report["ticks"] == 20:
                report["sent"] = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)
                return

threading.Thread(target=count, daemon=True).start()
# Stride 1 over the whole slice with no budget: years of work for the
# payloads of the tests, so the walk cannot end first.
walk = {"enumeration_exhaust_all": True, "enumeration_save_memory": True, "swap_loop_enabled": False,
        "progress_callback": events.append}
payload = json.loads(sys.argv[1])
try:
    if sys.argv[2] == "solve":
        _zelpy.solve({"ready": payload, "options": walk})
    else:
        _zelpy.run({"guide": payload, "solve": walk})
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
    report["waited"] = time.monotonic() - report["sent"]
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps(dict(report, outcome=outcome, calls=len(events))), flush=True)
"""

# A call that ignores the signal never ends: the test then fails here.
CHILD_TIMEOUT_SEC = 300


def interrupt_endless_walk(function, payload):
    """Runs `function` ("solve" or "run") on `payload`, whose space is far too
    large to walk, in a child process interrupted as above; returns the
    child's report: outcome, ticks, calls (progress events) and, after an
    interrupt, the seconds from the signal to the call's end."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_zelpy.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(payload), function], capture_output=True,
                          text=True, env=env, timeout=CHILD_TIMEOUT_SEC)
    return json.loads(done.stdout.strip().splitlines()[-1])


# PyErr_SetInterruptEx marks a signal as taken, as its arrival would, and runs
# no Python code: the interpreter takes it at its next signal check.
_MARK_SIGNAL = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int)
# The same as a signal handler, which is called with the signal and a frame:
# the signal to mark comes first (bound with functools.partial), the two
# arguments of the call follow and are ignored.
_MARK_HANDED_ON = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.py_object)


def interrupting(value):
    """A number that reads as `value` (through __index__ for an int, __float__
    for a float) and marks SIGINT while it is read. No Python code runs in the
    read, so the interrupt is taken at the call's own next signal check: in
    the work after its reading when this is the last value read."""
    mark = _MARK_SIGNAL(("PyErr_SetInterruptEx", ctypes.pythonapi))
    mark.restype = value.__add__  # the C result, 0, becomes value + 0
    slot = "__index__" if isinstance(value, int) else "__float__"
    return type("Interrupting", (), {slot: staticmethod(functools.partial(mark, signal.SIGINT))})()


def raised_by(function, *arguments):
    """The exception that `function(*arguments)` raised itself, None when it
    returned. The call runs inside list.extend, so its result is kept before
    any Python line runs, and a signal it left pending is taken here: such a
    signal, taken once the call has ended, never passes for its own
    KeyboardInterrupt nor reaches the caller. Pass the module function
    itself: a Python wrapper's line after the call would take the signal."""
    returned, raised = [], None
    try:
        try:
            returned.extend(map(function, *([a] for a in arguments)))
        except BaseException as error:  # KeyboardInterrupt is what the tests look for
            raised = error
        signal.getsignal(signal.SIGINT)  # a call, and with it a signal check
    except KeyboardInterrupt:
        pass
    return None if returned else raised


@contextlib.contextmanager
def interrupt_at_third_check():
    """Yields `mark`, which marks SIGQUIT; while the block runs SIGQUIT's
    handler marks SIGINT, SIGINT's marks SIGHUP and SIGHUP's raises
    KeyboardInterrupt. A signal check takes the marked signals in increasing
    number, so each hand-on waits for the next check, and no handler runs
    Python code: called as a statement of a progress callback, `mark()` is
    taken by the call's periodic check in the callback, then by the progress
    hook's own check after it, and the interrupt is raised by the solve's
    next signal check after that event."""
    mark = _MARK_SIGNAL(("PyErr_SetInterruptEx", ctypes.pythonapi))
    previous = {s: signal.getsignal(s) for s in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)}
    signal.signal(signal.SIGQUIT, functools.partial(_MARK_HANDED_ON(("PyErr_SetInterruptEx", ctypes.pythonapi)),
                                                    signal.SIGINT))
    signal.signal(signal.SIGINT, functools.partial(_MARK_HANDED_ON(("PyErr_SetInterruptEx", ctypes.pythonapi)),
                                                   signal.SIGHUP))
    signal.signal(signal.SIGHUP, signal.default_int_handler)
    try:
        yield functools.partial(mark, signal.SIGQUIT)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
