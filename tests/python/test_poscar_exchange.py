"""POSCAR files between the module and other tools: files ase writes read as
ase reads them, the module's POSCAR text reads back in ase and in the
module itself, for every shipped model."""

import collections
import json
import pathlib

import numpy as np
import pytest

import _zelpy

ase = pytest.importorskip("ase")
from ase.build import bulk  # noqa: E402
from ase.io import read as ase_read  # noqa: E402
from ase.io import write as ase_write  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent.parent / "examples"

# Both sides parse the same decimal text, ase in double and the module in
# 80-bit reals rounded to double: they agree to a few ulps of numbers below 10.
READ_TOL = 1e-12
# The module writes ten decimals, so its text is off by at most 5e-11.
WRITTEN_TOL = 1e-10


def triclinic():
    cell = [[4.9, 0.0, 0.0], [-1.3, 5.3, 0.0], [0.7, -0.4, 6.1]]
    return ase.Atoms("Li2O3", cell=cell, pbc=True,
                     scaled_positions=[[0.1, 0.2, 0.3], [0.65, 0.15, 0.85], [0.4, 0.9, 0.05],
                                       [0.77, 0.52, 0.41], [0.0, 0.5, 0.5]])


STRUCTURES = {
    "rocksalt": lambda: bulk("MgO", "rocksalt", a=4.2112, cubic=True),
    "wurtzite": lambda: bulk("ZnO", "wurtzite", a=3.25, c=5.21),
    "triclinic": triclinic,
}


def rescaled(text, scale):
    """ase's POSCAR text rewritten with another scale line: a positive scale
    divides the vectors (and Cartesian coordinates) by it, three positive
    numbers divide their x, y and z components, a negative one is the volume,
    with the vectors written 1.3 times too small."""
    lines = text.splitlines()
    if scale == 1:
        return text
    cell = np.array([[float(v) for v in line.split()[:3]] for line in lines[2:5]])
    if isinstance(scale, tuple):
        factors = np.array(scale)
        lines[1] = " ".join(repr(float(f)) for f in scale)
    else:
        factors = np.full(3, scale if scale > 0 else 1.3)
        lines[1] = repr(float(scale if scale > 0 else -abs(np.linalg.det(cell))))
    n_atoms = sum(int(n) for n in lines[6].split())
    divided = list(range(2, 5))
    if lines[7].strip()[0] in "cC":
        divided += range(8, 8 + n_atoms)
    for i in divided:
        lines[i] = " ".join(f"{float(v) / f:.16f}" for v, f in zip(lines[i].split()[:3], factors))
    return "\n".join(lines) + "\n"


def guider_text(poscar_name, counts, charges):
    """A guider text over the POSCAR file that keeps its composition in a cell
    of its own size; the first kind forms a pool of itself."""
    total = sum(counts.values())
    target = " ".join(f"{kind} {n / total!r}" for kind, n in counts.items())
    ions = "".join(f"{kind} {charges.get(kind, 0.0)!r}\n" for kind in counts)
    first = next(iter(counts))
    return (f"Target {target}\nNTargetSites {total}\n====IonList====\n{ions}STOP\n"
            "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
            f"{poscar_name} cell 1 NRecipe=1 ({first} -> {first})\nSTOP\n")


def guide_from_poscar(tmp_path, text, counts, charges):
    (tmp_path / "cell.vasp").write_text(text)
    (tmp_path / "guider.txt").write_text(guider_text("cell.vasp", counts, charges))
    guide_input = _zelpy.parse_guider_text_to_guide_input(str(tmp_path / "guider.txt"))
    return guide_input, _zelpy.guide(guide_input)["ready"]


def lattice_rows(lattice):
    return np.array([lattice["a"], lattice["b"], lattice["c"]])


def fractions(items):
    return np.array([[s["x"], s["y"], s["z"]] for s in items])


@pytest.mark.parametrize("scale", [1, 2.5, -1, (1.0, 1.5, 2.0)], ids=["scale_1", "scale_2.5", "volume", "three"])
@pytest.mark.parametrize("direct", [True, False], ids=["direct", "cartesian"])
@pytest.mark.parametrize("name", list(STRUCTURES))
def test_ase_files_read_as_ase_reads_them_and_come_back(tmp_path, name, direct, scale):
    ase_write(tmp_path / "ase.vasp", STRUCTURES[name](), format="vasp", direct=direct, sort=True)
    text = rescaled((tmp_path / "ase.vasp").read_text(), scale)
    (tmp_path / "ase.vasp").write_text(text)
    expected = ase_read(tmp_path / "ase.vasp", format="vasp")
    symbols = expected.get_chemical_symbols()

    guide_input, ready = guide_from_poscar(tmp_path, text, collections.Counter(symbols), {})
    structure = guide_input["structure"]
    assert [s["kind"] for s in structure["sites"]] == symbols
    np.testing.assert_allclose(lattice_rows(structure["lattice"]), expected.cell[:], rtol=0, atol=READ_TOL)
    np.testing.assert_allclose(fractions(structure["sites"]), expected.get_scaled_positions(wrap=False),
                               rtol=0, atol=READ_TOL)

    (tmp_path / "back.vasp").write_text(_zelpy.write_poscar_text(ready))
    back = ase_read(tmp_path / "back.vasp", format="vasp")
    assert back.get_chemical_symbols() == symbols
    np.testing.assert_allclose(back.cell[:], expected.cell[:], rtol=0, atol=WRITTEN_TOL)
    np.testing.assert_allclose(back.get_scaled_positions(wrap=False), expected.get_scaled_positions(wrap=False),
                               rtol=0, atol=WRITTEN_TOL)


def shipped_models():
    models = {path.name: json.loads(path.read_text()) for path in sorted(EXAMPLES.glob("*.json"))}
    for path in sorted(EXAMPLES.glob("*_guider.txt")):
        models[path.name] = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(path)))["ready"]
    return models


SHIPPED = shipped_models()


@pytest.mark.parametrize("name", list(SHIPPED))
def test_shipped_models_round_trip_through_their_poscar_text(tmp_path, name):
    ready = SHIPPED[name]
    text = _zelpy.write_poscar_text(ready)
    counts = {e["kind"]: e["count"] for e in ready["poscar_species_counts"]}
    charges = {a["kind"]: a["oxidation"] for a in ready["atoms"]}
    _, again = guide_from_poscar(tmp_path, text, counts, charges)
    assert again["poscar_species_counts"] == ready["poscar_species_counts"]
    assert [(a["kind"], a["oxidation"]) for a in again["atoms"]] == [(a["kind"], a["oxidation"]) for a in ready["atoms"]]
    np.testing.assert_allclose(fractions(again["atoms"]), fractions(ready["atoms"]), rtol=0, atol=WRITTEN_TOL)
    np.testing.assert_allclose(lattice_rows(again["lattice"]), lattice_rows(ready["lattice"]), rtol=0, atol=WRITTEN_TOL)

    back = ase_read(tmp_path / "cell.vasp", format="vasp")
    assert back.get_chemical_symbols() == [a["kind"] for a in ready["atoms"]]
    np.testing.assert_allclose(back.get_scaled_positions(wrap=False), fractions(ready["atoms"]), rtol=0,
                               atol=WRITTEN_TOL)


def interleaved_perovskite():
    """Two SrTiO3 cells along a, the atoms listed cell by cell: kinds interleave."""
    cell = [[7.81, 0.0, 0.0], [0.0, 3.905, 0.0], [0.0, 0.0, 3.905]]
    one = [("Sr", (0, 0, 0)), ("Ti", (.5, .5, .5)), ("O", (.5, .5, 0)), ("O", (.5, 0, .5)), ("O", (0, .5, .5))]
    atoms = [{"kind": k, "oxidation": {"Sr": 2.0, "Ti": 4.0, "O": -2.0}[k], "x": (x + i) / 2, "y": y, "z": z}
             for i in range(2) for k, (x, y, z) in one]
    return {"lattice": dict(zip("abc", cell)), "atoms": atoms, "supercell_expansion": [1, 1, 1],
            "rg_find_factor": 1, "output_prefix": "SrTiO3", "recipes": []}


@pytest.mark.parametrize("counts", [
    [{"kind": "Sr", "count": 2}, {"kind": "Ti", "count": 2}, {"kind": "O", "count": 6}],
    [],
    [{"kind": "Sr", "count": 1}],
    [{"kind": "Sr", "count": 1}, {"kind": "Ti", "count": 1}, {"kind": "O", "count": 3}, {"kind": "Sr", "count": 5}],
], ids=["grouped", "none", "too_few", "wrong_kind"])
def test_poscar_text_of_interleaved_atoms_reads_back_as_the_atoms(tmp_path, counts):
    ready = dict(interleaved_perovskite(), poscar_species_counts=counts)
    (tmp_path / "back.vasp").write_text(_zelpy.write_poscar_text(ready))
    back = ase_read(tmp_path / "back.vasp", format="vasp")
    assert back.get_chemical_symbols() == [a["kind"] for a in ready["atoms"]]
    np.testing.assert_allclose(back.get_scaled_positions(wrap=False), fractions(ready["atoms"]), rtol=0,
                               atol=WRITTEN_TOL)
    # The module reads it back too, with the sites in the text's order.
    structure = guide_from_poscar(tmp_path, (tmp_path / "back.vasp").read_text(), {"Sr": 2, "Ti": 2, "O": 6},
                                  {"Sr": 2, "Ti": 4, "O": -2})[0]["structure"]
    assert [s["kind"] for s in structure["sites"]] == [a["kind"] for a in ready["atoms"]]
