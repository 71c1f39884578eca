"""Runs a long module call in a child process and interrupts it with SIGINT."""

import json
import os
import signal
import subprocess
import sys
import time

import _zelpy

# A sleeping counter needs the interpreter lock every few milliseconds; with a
# long switch interval it advances only while the call has let the lock go.
CHILD = r"""
import json, sys, threading, time
import _zelpy

sys.setswitchinterval(1.0)
ticks, calls, marks = [0], [0], {}

def count():
    while True:
        time.sleep(0.002)
        ticks[0] += 1

def progress(event):
    calls[0] += 1
    if calls[0] == 1:
        marks["first"] = ticks[0]
        print("started", flush=True)

threading.Thread(target=count, daemon=True).start()
# Stride 1 under a 60-second budget: the callers' spaces outlast it.
budget = {"running_index_delta": -60, "adaptive_stride_override_9": 1, "adaptive_stride_override_19": 1,
          "enumeration_exhaust_all": True, "enumeration_save_memory": True, "progress_callback": progress}
payload = json.loads(sys.argv[1])
try:
    if sys.argv[2] == "solve":
        _zelpy.solve({"ready": payload, "options": budget})
    else:
        _zelpy.run({"guide": payload, "solve": budget})
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps({"outcome": outcome, "ticks": ticks[0] - marks.get("first", 0), "calls": calls[0]}), flush=True)
"""


# Calls one module function on JSON arguments, holding the lock throughout.
CALL_CHILD = r"""
import json, sys
import _zelpy

function = getattr(_zelpy, sys.argv[1])
arguments = json.loads(sys.stdin.readline())
print("started", flush=True)
try:
    function(*arguments)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps({"outcome": outcome}), flush=True)
"""


def interrupt_after_first_progress(function, payload):
    """Starts `function` ("solve" or "run") on `payload` under a long time budget,
    sends SIGINT a second after its first progress event; returns the child's
    report and the seconds it took to end after the signal."""
    return interrupt_child([CHILD, json.dumps(payload), function])


def interrupt_call(function, *arguments):
    """Starts the module function named `function` on `arguments` (JSON values),
    sends SIGINT a second into the call; returns the child's report and the
    seconds it took to end after the signal."""
    # Through standard input: a large model is longer than one command-line argument may be.
    return interrupt_child([CALL_CHILD, function], json.dumps(arguments))


def interrupt_child(argv, stdin_line=""):
    """Runs `python -c argv...` with `stdin_line` on its standard input; the
    child prints "started" and then a JSON report as its last line. Sends
    SIGINT a second after "started"."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_zelpy.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    child = subprocess.Popen([sys.executable, "-c", *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        with child.stdin:
            child.stdin.write(stdin_line + "\n")
        child.stdin = None  # closed: communicate() has nothing to send
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        output, _ = child.communicate(timeout=20)
        waited = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return json.loads(output.strip().splitlines()[-1]), waited
