"""The guide example runs end to end from its files, alike on one process and
on several MPI ranks, and prepares the model the ready-model example ships."""

import json
import os
import pathlib
import shutil
import sys

import pytest

import _zelpy
from conftest import run_to_end
from mpi_required import mpi_unavailable

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent.parent / "examples"
GUIDE_AND_SOLVE = str(EXAMPLES / "guide_and_solve.py")


def example_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_zelpy.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return env


@pytest.fixture(scope="module")
def one_process_report():
    out, err, code = run_to_end([sys.executable, GUIDE_AND_SOLVE], example_env())
    assert code == 0, err
    return out


def test_guide_example_reports_the_whole_space_and_its_extremes(one_process_report):
    lines = one_process_report.splitlines()
    assert "configurations: 313600 (search space 313600)" in lines
    assert "lowest energy:  -653.035948 eV" in lines
    assert "highest energy: -618.567482 eV" in lines
    # The lowest energy puts the three Li and three F next to each other.
    assert "best structure: 3 F, 3 Li" in lines
    assert "    F-Li distances: " + ", ".join(["2.106"] * 7 + ["4.708"] * 2) + " A" in lines


def test_guide_example_prints_the_same_on_four_ranks(one_process_report):
    mpiexec = shutil.which("mpiexec")
    if mpiexec is None:
        mpi_unavailable("mpiexec not found")
    out, err, code = run_to_end([mpiexec, "-n", "4", sys.executable, "-m", "mpi4py", GUIDE_AND_SOLVE], example_env())
    assert code == 0, err
    assert out == one_process_report


def test_guide_example_prepares_the_shipped_ready_model():
    guided = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt")))["ready"]
    shipped = json.loads((EXAMPLES / "mgo_li_f_ready.json").read_text())
    for key in ("supercell_expansion", "rg_find_factor", "recipes"):
        assert guided[key] == shipped[key], key
    for axis in "abc":
        assert guided["lattice"][axis] == pytest.approx(shipped["lattice"][axis], abs=1e-12)

    def placed(atoms):
        return sorted((a["kind"], a["oxidation"], round(a["x"], 12), round(a["y"], 12), round(a["z"], 12))
                      for a in atoms)

    assert placed(guided["atoms"]) == placed(shipped["atoms"])


def test_example_world_without_mpi4py_is_one_process_only_without_a_launcher(monkeypatch):
    """The examples' own world: a missing mpi4py means one process, unless a
    launcher says it started several."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import example_support
    finally:
        sys.path.remove(str(EXAMPLES))
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    for name in example_support.LAUNCHER_SIZE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    assert example_support.open_world() == (None, 1, 0)
    monkeypatch.setenv("PMIX_SIZE", "1")
    assert example_support.open_world() == (None, 1, 0)
    monkeypatch.setenv("PMI_SIZE", "4")
    with pytest.raises(RuntimeError, match=r"\(PMI_SIZE=4\), but mpi4py cannot be imported: import of mpi4py halted"):
        example_support.open_world()
