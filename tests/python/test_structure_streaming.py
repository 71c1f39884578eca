"""The POSCAR file a guider names is read line by line up to its last atom:
what follows (a density grid, however large) is never read, and a file that
keeps the reader waiting can be interrupted. The file is a pipe that the test
holds open, so that a reader that waited for the end of the file would never
answer."""

import errno
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import _zelpy

GUIDER = ("Target Mg 0.5 O 0.5\nNTargetSites 8\n====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
          "POSCAR out 225 (Mg -> Mg)\nSTOP\n")
HEAD = "MgO\n1.0\n4.2 0 0\n0 4.2 0\n0 0 4.2\nMg O\n4 4\nDirect\n"
ATOMS = ("0 0 0\n0 0.5 0.5\n0.5 0 0.5\n0.5 0.5 0\n"
         "0.5 0 0\n0.5 0.5 0.5\n0 0 0.5\n0 0.5 0\n")
# A density grid as charge-density files follow the structure with it: its
# size line, then rows of numbers, and bytes that are no text at all.
GRID = "\n  48  48  48\n" + " 0.12345678901E+01 0.12345678901E+01 0.12345678901E+01\n" * 600 + "\xff\xfe\x00garbage"

# Reads the guider text named on the command line and reports the kinds read.
CHILD = r"""
import json, sys
import _zelpy

try:
    guide = _zelpy.parse_guider_text_to_guide_input(sys.argv[1])
    outcome = [site["kind"] for site in guide["structure"]["sites"]]
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as error:
    outcome = type(error).__name__ + ": " + str(error)
print(json.dumps({"outcome": outcome}), flush=True)
"""


def writer_end(fifo, child):
    """Opens the pipe for writing once the child has opened it for reading:
    the moment its reading has started."""
    deadline = time.monotonic() + 60
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        if child.poll() is not None or time.monotonic() > deadline:
            pytest.fail("the child never opened the structure file")
        time.sleep(0.01)


def read_from_pipe(tmp_path, data, interrupt=False):
    """The child reads a guider naming a pipe that receives `data` and stays
    open until the child has answered; with `interrupt` the child gets SIGINT
    once `data` is written. Returns the child's outcome and the seconds it
    took to answer after the data (or the signal)."""
    fifo = tmp_path / "POSCAR"
    os.mkfifo(fifo)
    guider = tmp_path / "g.txt"
    guider.write_text(GUIDER)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_zelpy.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(guider)], stdout=subprocess.PIPE, text=True, env=env)
    fd = None
    try:
        fd = writer_end(fifo, child)
        # Below the pipe's capacity: written at once, whatever the reader does.
        assert os.write(fd, data) == len(data)
        if interrupt:
            child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        output, _ = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        if fd is not None:
            os.close(fd)
        if child.poll() is None:
            child.kill()
            child.wait()
    return json.loads(output.strip().splitlines()[-1])["outcome"], waited


def test_the_structure_is_read_without_what_follows_its_atoms(tmp_path):
    data = (HEAD + ATOMS + GRID).encode("latin-1")
    assert len(data) < 40_000
    outcome, _ = read_from_pipe(tmp_path, data)
    assert outcome == ["Mg"] * 4 + ["O"] * 4


def test_sigint_ends_a_read_that_waits_for_atom_lines(tmp_path):
    # Two of the eight atom lines: the reader waits for the third, which never comes.
    outcome, waited = read_from_pipe(tmp_path, (HEAD + ATOMS[:ATOMS.index("0.5 0 0.5")]).encode(), interrupt=True)
    assert outcome == "KeyboardInterrupt"
    # The reader asks every tenth of a second; the rest is the child's exit,
    # with slack for a loaded two-core machine.
    assert waited < 3.0
