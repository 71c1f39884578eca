"""Inputs as users write them, on the whole user path: a POSCAR and a guider
text, the guide, a solve over the whole space, then the best structure's
composition and charge. Variations of well-formed input give the model they
mean; inputs that would give a wrong model are refused with a clear error."""

import collections
import pathlib

import pytest

import _zelpy

ase = pytest.importorskip("ase")
from ase.build import bulk  # noqa: E402
from ase.io import write as ase_write  # noqa: E402

CHARGES = {"Mg": 2.0, "Li": 1.0, "O": -2.0, "F": -1.0}
IDENTITY = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]]
# A solve over every configuration, without the swap loop that would only polish the best.
EXHAUST = {"enumeration_exhaust_all": True, "enumeration_save_memory": True, "swap_loop_enabled": False}


def guider_text(poscar, target, n_sites, ions=CHARGES, recipes="(Mg -> Mg Li) (O -> O F)", header="IonList",
                extra=""):
    fractions = " ".join(f"{kind} {n / n_sites!r}" for kind, n in target.items())
    ion_lines = "".join(f"{kind} {charge!r}\n" for kind, charge in ions.items())
    n_recipes = recipes.count("(")
    return (f"Target {fractions}\nNTargetSites {n_sites}\n{extra}===={header}====\n{ion_lines}STOP\n"
            "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
            f"{poscar} MgO 225 NRecipe={n_recipes} {recipes}\nSTOP\n")


def guide_input(tmp_path, atoms, name="cell", **guider):
    """The guide input a user gets from `atoms` written by ase, unsorted, and a guider text over it."""
    ase_write(tmp_path / f"{name}.vasp", atoms, format="vasp", direct=True)
    path = tmp_path / f"{name}.txt"
    path.write_text(guider_text(f"{name}.vasp", **guider))
    return _zelpy.parse_guider_text_to_guide_input(str(path))


def grouped(atoms):
    """The same cell with the sites grouped by kind, kinds in order of first appearance."""
    symbols = atoms.get_chemical_symbols()
    first = {s: i for i, s in reversed(list(enumerate(symbols)))}
    return atoms[sorted(range(len(atoms)), key=lambda i: (first[symbols[i]], i))]


def best_composition_and_charge(solve_result):
    sites = solve_result["best"]["structure"]["sites"]
    return dict(collections.Counter(s["kind"] for s in sites)), sum(s["oxidation"] for s in sites)


def without_clock(solve_result):
    out = dict(solve_result)
    out["summary"] = {k: v for k, v in solve_result["summary"].items() if k != "total_cpu_time"}
    return out


ROCKSALT_TARGET = {"Mg": 6, "Li": 2, "O": 6, "F": 2}


@pytest.mark.parametrize("strict", [False, True], ids=["plain", "strict"])
def test_species_that_come_back_give_the_grouped_model(tmp_path, strict):
    # ase keeps the order it builds in: Mg O Mg O Mg O Mg O, each with its own count.
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    assert atoms.get_chemical_symbols() == ["Mg", "O"] * 4
    extra = "StrictNoAddedSites 1\n" if strict else ""
    plain = guide_input(tmp_path, atoms, "plain", target=ROCKSALT_TARGET, n_sites=16, extra=extra)
    sorted_ = guide_input(tmp_path, grouped(atoms), "sorted", target=ROCKSALT_TARGET, n_sites=16, extra=extra)
    assert [s["kind"] for s in plain["structure"]["sites"]] == ["Mg", "O"] * 4  # read as written

    guided = _zelpy.guide(plain)
    assert guided == _zelpy.guide(sorted_)
    ready = guided["ready"]
    assert [(r["from"], r["random_pickup"], [(m["to"], m["count"]) for m in r["modifications"]])
            for r in ready["recipes"]] == [("Mg", 8, [("Li", 2)]), ("O", 8, [("F", 2)])]

    solved = _zelpy.solve({"ready": ready, "options": EXHAUST})
    assert without_clock(solved) == without_clock(_zelpy.solve({"ready": _zelpy.guide(sorted_)["ready"],
                                                                "options": EXHAUST}))
    assert solved["energy_table"]["count"] == 28 * 28
    assert best_composition_and_charge(solved) == (ROCKSALT_TARGET, 0.0)


@pytest.mark.parametrize("change, kind", [
    pytest.param({"header": "IonLsit"}, "Mg", id="misspelt-header"),
    pytest.param({"ions": {"Mg": 2.0, "O": -2.0, "F": -1.0}}, "Li", id="target-left-out"),
    pytest.param({"ions": {"Mg": 2.0, "li": 1.0, "O": -2.0, "F": -1.0}}, "Li", id="target-in-lower-case"),
    pytest.param({"ions": {"Mg": 2.0, "Li": 1.0, "F": -1.0}}, "O", id="structure-kind-left-out"),
])
def test_kinds_on_sites_without_a_charge_are_refused(tmp_path, change, kind):
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    guider = dict(target=ROCKSALT_TARGET, n_sites=16)
    guider.update(change)
    with pytest.raises(RuntimeError) as raised:
        _zelpy.guide(guide_input(tmp_path, atoms, **guider))
    assert str(raised.value) == (f"guide: kind {kind} has sites in the ready model but its charge is missing: give it "
                                 "a charge (the guider text's IonList; 0 is allowed)")


def test_explicit_zero_charges_and_kinds_without_sites_need_no_more(tmp_path):
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    # Li has no charge but no site either (count 0); F carries an explicit 0.
    target = {"Mg": 8, "Li": 0, "O": 6, "F": 2}
    guided = _zelpy.guide(guide_input(tmp_path, atoms, target=target, n_sites=16,
                                      ions={"Mg": 2.0, "O": -2.0, "F": 0.0}))
    solved = _zelpy.solve({"ready": guided["ready"], "options": EXHAUST})
    assert best_composition_and_charge(solved) == ({"Mg": 8, "O": 6, "F": 2}, 4.0)


@pytest.mark.parametrize("wanted, refused, explicit", [(2, False, True), (4, False, False), (3, True, True),
                                                       (1, True, False)])
def test_added_ions_fill_whole_cells_or_are_refused(tmp_path, wanted, refused, explicit):
    # Two cells of rock salt (given, or the guide's own choice for 16 sites);
    # F is no site of the cell, so the guide adds F positions, each repeated
    # in both cells.
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    target = {"Mg": 8, "O": 8, "F": wanted}
    guide = guide_input(tmp_path, atoms, target=target, n_sites=16, recipes="(Mg -> Mg)", extra="NRandomSeeds 5\n")
    guide["symmetry"] = {"space_group": 1, "wyc_operations": [IDENTITY]}
    if explicit:
        guide["supercell_expansion"] = [2, 1, 1]
    guide["composition"]["n_target_sites"] = 16
    if refused:
        with pytest.raises(RuntimeError) as raised:
            _zelpy.guide(guide)
        # Choosing an explicit expansion is advice only when none was given.
        assert str(raised.value) == (
            f"guide: {wanted} sites of F are missing, but the supercell of 2 primitive cells can only add them 2 at "
            "a time (each added position repeats in every cell): the target count of F must be a multiple of 2"
            + ("" if explicit else ", or choose an explicit supercell expansion"))
        return
    ready = _zelpy.guide(guide)["ready"]
    assert [(r["from"], r["random_pickup"], r["modifications"]) for r in ready["recipes"]][2] == ("F", wanted, [])
    solved = _zelpy.solve({"ready": ready, "options": EXHAUST})
    assert best_composition_and_charge(solved) == (target, -1.0 * wanted)


def test_recipe_naming_vac_comes_out_with_one_vacancy_entry(tmp_path):
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    guided = _zelpy.guide(guide_input(tmp_path, atoms, target={"Mg": 8, "O": 6, "F": 1}, n_sites=16,
                                      recipes="(O -> O F vac)"))
    o_recipe = [r for r in guided["ready"]["recipes"] if r["from"] == "O"][0]
    assert [(m["to"], m["count"]) for m in o_recipe["modifications"]] == [("F", 1), ("vac", 1)]
    assert "\nO -2.000 8 1 F -1.000 1 vac 0.000 1\n" in _zelpy.write_ready_file_text(guided["ready"])


def test_vacancies_on_charged_sites_are_refused_by_the_solve_and_a_neutral_kind_is_priced(tmp_path):
    # The solve keeps a vacancy's site and charge: pricing it would report a
    # cell with one O more than asked for.
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    guided = _zelpy.guide(guide_input(tmp_path, atoms, target={"Mg": 8, "O": 6, "F": 1}, n_sites=16,
                                      recipes="(O -> O F vac)"))
    refusal = "^solve: recipe 'O' has a vacancy count of 1 on sites of charge -2: "
    with pytest.raises(RuntimeError, match=refusal):
        _zelpy.solve({"ready": guided["ready"], "options": EXHAUST})
    run_input = _zelpy.parse_guider_text_to_run_input(str(tmp_path / "cell.txt"))
    with pytest.raises(RuntimeError, match=refusal):
        _zelpy.run({**run_input, "solve": EXHAUST})
    # The same cell with the vacancy as a kind of charge 0 prices as asked.
    neutral = _zelpy.guide(guide_input(tmp_path, atoms, target={"Mg": 8, "O": 6, "F": 1, "X": 1}, n_sites=16,
                                       ions={**CHARGES, "X": 0.0}, recipes="(O -> O F X)"))
    solved = _zelpy.solve({"ready": neutral["ready"], "options": EXHAUST})
    assert best_composition_and_charge(solved) == ({"Mg": 8, "O": 6, "F": 1, "X": 1}, 3.0)


def test_two_atoms_on_one_site_are_refused(tmp_path):
    atoms = bulk("MgO", "rocksalt", a=4.2112, cubic=True)
    atoms.append(ase.Atom("O", atoms[1].position + atoms.cell[2]))  # site 1 again, one cell up
    with pytest.raises(RuntimeError) as raised:
        _zelpy.guide(guide_input(tmp_path, atoms, target=ROCKSALT_TARGET, n_sites=18))
    assert str(raised.value) == (
        "guide: sites 1 (O at 0.5, 0, 0) and 8 (O at 0.5, 0, 1) lie on one site (closer than 1e-06 angstrom)")


EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_cartesian_sites_in_a_structure_dict_give_the_fractional_model():
    """The example's Cartesian POSCAR numbers handed over as a dict with
    fractional_coordinates False mean the cell the POSCAR reader builds."""
    fractional = _zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt"))
    lines = (EXAMPLES / "mgo_conventional.vasp").read_text().splitlines()
    kinds = [k for k, n in zip(lines[5].split(), lines[6].split()) for _ in range(int(n))]
    sites = [dict(zip(("x", "y", "z"), map(float, line.split())), kind=kind) for kind, line in zip(kinds, lines[8:])]
    cartesian = dict(fractional, structure=dict(fractional["structure"], sites=sites, fractional_coordinates=False))
    assert lines[7] == "Cartesian" and max(s["y"] for s in sites) > 2.0

    want, got = (_zelpy.guide(g)["ready"] for g in (fractional, cartesian))
    assert [a["kind"] for a in got["atoms"]] == [a["kind"] for a in want["atoms"]]
    assert [a[c] for a in got["atoms"] for c in "xyz"] == pytest.approx(
        [a[c] for a in want["atoms"] for c in "xyz"], abs=1e-15)
    assert {k: v for k, v in got.items() if k != "atoms"} == {k: v for k, v in want.items() if k != "atoms"}
    solved = _zelpy.solve({"ready": got, "options": EXHAUST})
    assert solved["energy_table"]["count"] == 313_600
    assert solved["best"]["energy"] == pytest.approx(-653.0359478237, abs=1e-8)
    assert best_composition_and_charge(solved) == ({"Mg": 13, "Li": 3, "O": 13, "F": 3}, 0.0)


def test_readme_guider_example_prices_a_neutral_cell():
    data = pathlib.Path(__file__).resolve().parents[1] / "data"
    ready = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(data / "guider_runnable.txt")))["ready"]
    solved = _zelpy.solve({"ready": ready, "options": EXHAUST})
    assert solved["energy_table"]["count"] == 64
    assert best_composition_and_charge(solved) == ({"Mg": 7, "Li": 1, "O": 7, "F": 1}, 0.0)
