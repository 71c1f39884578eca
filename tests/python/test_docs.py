"""Every runnable example of the reference runs, and every function has its section."""

import pathlib
import re
import subprocess
import sys

import pytest

import _zelpy

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = sorted((REPO / "docs").glob("*.md")) + [REPO / "README.md"]
RUNNABLE = re.compile(r"^```python runnable\n(.*?)^```$", re.S | re.M)


def runnable_blocks():
    for page in PAGES:
        text = page.read_text()
        for match in RUNNABLE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{page.relative_to(REPO)}:{line}")


@pytest.mark.parametrize("code", list(runnable_blocks()))
def test_runnable_block_runs(code, tmp_path):
    # A fresh interpreter per block, from the repository root; TMPDIR keeps any file a block
    # writes through tempfile inside pytest's own directory.
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True,
                          timeout=120, env={"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr


def test_every_page_opens_with_a_runnable_example():
    for page in PAGES:
        if page.name == "README.md":
            continue
        first_block = re.search(r"^```.*$", page.read_text(), re.M)
        assert first_block and first_block.group(0) == "```python runnable", page.name


def test_every_function_has_a_section():
    headings = "\n".join(re.findall(r"^#+ .*$", "\n".join(p.read_text() for p in PAGES), re.M))
    missing = [name for name in vars(_zelpy) if not name.startswith("_")
               and not re.search(rf"^#+ `{name}[`(]", headings, re.M)]
    assert missing == []
