"""Files that are no text of any format: a binary, a device of zeros, random
bytes, a pipe fed forever. Every reader refuses them at the first line that
cannot belong, naming it, without reading on: each read runs in a child whose
address space leaves room for the reader's work but not for a whole read."""

import errno
import json
import os
import select
import subprocess
import sys
import time

import pytest

import _zelpy

# Reads argv[2] with the reader named argv[1] and reports the outcome and how
# far the peak resident memory grew.
CHILD = r"""
import json, os, resource, sys
import _zelpy

def read_poscar(path):
    guider = os.path.join(sys.argv[3], "g.txt")
    with open(guider, "w") as f:
        f.write("Target Mg 0.5 O 0.5\nNTargetSites 8\n====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                + path + " out 225 (Mg -> Mg)\nSTOP\n")
    return _zelpy.parse_guider_text_to_guide_input(guider)

READERS = {"guider": _zelpy.parse_guider_text_file, "poscar": read_poscar, "wyc": _zelpy.parse_wyc_file,
           "spec": _zelpy.parse_add_sites_monte_carlo_spec}

with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = used + 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    READERS[sys.argv[1]](sys.argv[2])
    outcome = "read"
except Exception as error:
    outcome = type(error).__name__ + ": " + str(error)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"outcome": outcome, "grown_kib": grown}), flush=True)
"""

FORMATS = {"guider": "Guider text", "poscar": "POSCAR", "wyc": "Wyc file", "spec": "Solver text file"}
NUL = "holds a NUL byte (in {path}, line {line}): it is not a text file"
NOT_UTF8 = "is not UTF-8 (in {path}, line 1): save the file as UTF-8"
TOO_LONG = "holds a line of more than 1048576 bytes (in {path}, line 1): it is not a text file of this format"
# A picture's header, then every byte value: its first line is no UTF-8,
# its third holds a NUL.
BINARY = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8192


def start_child(tmp_path, reader, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_zelpy.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.Popen([sys.executable, "-c", CHILD, reader, str(path), str(tmp_path)],
                            stdout=subprocess.PIPE, text=True, env=env)


def result_of(child):
    output, _ = child.communicate(timeout=120)
    assert child.returncode == 0, output
    return json.loads(output.strip().splitlines()[-1])


def feed_forever(fifo, child, chunk):
    """Writes `chunk` into the pipe for as long as the child keeps it open:
    the file never ends, so only a refusal ends the reading."""
    deadline = time.monotonic() + 120
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        if child.poll() is not None or time.monotonic() > deadline:
            return
        time.sleep(0.01)
    try:
        while time.monotonic() < deadline:
            select.select([], [fd], [], 0.1)
            try:
                os.write(fd, chunk)
            except BlockingIOError:
                pass
            except BrokenPipeError:
                return
        pytest.fail("the child kept reading the endless pipe")
    finally:
        os.close(fd)


def check_small(result):
    # The longest line the readers take is 1 MiB; a whole read would be gigabytes.
    assert result["grown_kib"] < 64 * 1024, result


@pytest.mark.parametrize("reader", FORMATS)
@pytest.mark.parametrize("source", ["zeros", "binary"])
def test_a_file_of_no_text_is_refused_at_its_first_line(tmp_path, reader, source):
    if source == "zeros":
        path, expected = "/dev/zero", NUL.format(path="/dev/zero", line=1)
    else:
        path = tmp_path / "picture.png"
        path.write_bytes(BINARY)
        # The POSCAR title is free text, not checked as UTF-8; the third line holds a NUL.
        expected = NUL.format(path=path, line=3) if reader == "poscar" else NOT_UTF8.format(path=path)
    result = result_of(start_child(tmp_path, reader, path))
    assert result["outcome"] == f"RuntimeError: {FORMATS[reader]} {expected}"
    check_small(result)


@pytest.mark.parametrize("reader", FORMATS)
def test_random_bytes_are_refused_where_they_stand(tmp_path, reader):
    result = result_of(start_child(tmp_path, reader, "/dev/urandom"))
    # Where the first line that cannot belong stands depends on the bytes.
    assert result["outcome"].split(":")[0] in ("RuntimeError", "ValueError", "IndexError"), result
    assert "/dev/urandom" in result["outcome"], result
    check_small(result)


@pytest.mark.parametrize("reader", FORMATS)
def test_a_pipe_fed_forever_without_line_feeds_is_refused(tmp_path, reader):
    fifo = tmp_path / "endless"
    os.mkfifo(fifo)
    child = start_child(tmp_path, reader, fifo)
    try:
        feed_forever(fifo, child, b"x" * 65536)
        result = result_of(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert result["outcome"] == f"RuntimeError: {FORMATS[reader]} " + TOO_LONG.format(path=fifo)
    check_small(result)
