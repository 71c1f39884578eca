import pytest

import _zelpy
from reader_errors import raises_at

RULE = "=" * 154


def ready_dict(**changes):
    ready = {
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [-0.25, 4.5, 0.0], "c": [0.0, 0.125, 6.0]},
        "supercell_expansion": [2, 3, 1], "rg_find_factor": 3, "chop_level": 12.5, "output_prefix": "Li O",
        "poscar_species_counts": [{"kind": "Li", "count": 1}, {"kind": "O", "count": 1}],
        "atoms": [{"kind": "Li", "oxidation": 1, "x": 0.5, "y": 0.0, "z": 0.25},
                  {"kind": "O", "oxidation": -2, "x": 0.0, "y": 0.5, "z": 0.75}],
        "recipes": [
            {"from": "O", "oxidation": -2, "random_pickup": 10, "random_pickup_trial": 3,
             "modifications": [{"to": "vac", "oxidation": 0, "count": 2}, {"to": "N", "oxidation": -3, "count": 1}]},
            {"from": "Li", "oxidation": 1, "random_pickup": 4, "random_pickup_trial": 1, "modifications": []},
            {"from_kind": "Li", "oxidation": 1, "random_pickup": 4, "random_pickup_trial": 2,
             "modifications": [{"kind": "Mg", "oxidation": 2, "count": 0}]},
        ],
    }
    ready.update(changes)
    return ready


READY_FILE_LINES = [
    "vec_a 4.0000000000 0.0000000000 0.0000000000",
    "vec_b -0.2500000000 4.5000000000 0.0000000000",
    "vec_c 0.0000000000 0.1250000000 6.0000000000",
    "NAtomConfig 2",
    "AtomConfig",
    "Li 1.000 0.5000000000 0.0000000000 0.2500000000",
    "O -2.000 0.0000000000 0.5000000000 0.7500000000",
    "SupercellExpansion 2 3 1",
    "ChopLevel 8",
    "RGFindFactor 3",
    "OutputPrefix Li_O_001",
    "verbose(Yes1No0) 0",
    "CreateRecipeStrictMode(Yes1No0) 0",
    "PrintTheStablestUnstablest(Yes1No0) 1",
    "RunningIndexDelta(Negative:TargetCPUTimeInSec) -600",
    "RunningIndexMonitor(No-1) 10000",
    "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 1",
    "MaxSwap(NoLimit-1) 100",
    "RestartRecipeFilename(IfNo;none) none",
    RULE,
    "NRecipe 2",
    RULE,
    'kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;"vac"->delete)=to_which(oxidation)='
    "to_which(number)]]]",
    RULE,
    "O -2.000 10 3 vac 0.000 2 N -3.000 1",
    "Li 1.000 4 2 Mg 2.000 0",
    RULE,
    "NEnergyTableLine(if-1,auto) 1",
    RULE,
    "-1000000000000000000000000000 0 X",
    RULE,
    'Tips on SWAP: "STOPSWAP.txt" created during swap() will abort swap() in the middle of swap().',
]


def test_ready_file_text_with_default_options():
    text = _zelpy.write_ready_file_text(ready_dict())
    assert text == "\n".join(READY_FILE_LINES)
    assert _zelpy.write_ready_file_text(ready_dict(), {}) == text
    assert _zelpy.write_ready_file_text(ready=ready_dict(), options={}) == text


OPTIONS = {"target_cpu_time_sec": 3600, "running_index_delta": 0, "chop_level": 12, "verbose": 1,
           "create_recipe_strict_mode": 1, "print_stablest_unstablest": 0, "running_index_monitor": -1,
           "swap": 2, "max_swap": -1, "restart_recipe_filename": "restart.txt", "n_energy_table_line": -1,
           "energy_table_default_line": "1 2 3", "output_prefix_suffix": ""}


def test_every_option_reaches_its_line():
    lines = _zelpy.write_ready_file_text(ready_dict(), OPTIONS).split("\n")
    changed = {i: line for i, line in enumerate(lines) if line != READY_FILE_LINES[i]}
    assert changed == {
        8: "ChopLevel 12", 10: "OutputPrefix Li_O", 11: "verbose(Yes1No0) 1",
        12: "CreateRecipeStrictMode(Yes1No0) 1", 13: "PrintTheStablestUnstablest(Yes1No0) 0",
        14: "RunningIndexDelta(Negative:TargetCPUTimeInSec) -3600", 15: "RunningIndexMonitor(No-1) -1",
        16: "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 2", 17: "MaxSwap(NoLimit-1) -1",
        18: "RestartRecipeFilename(IfNo;none) restart.txt", 27: "NEnergyTableLine(if-1,auto) -1", 29: "1 2 3"}


@pytest.mark.parametrize("delta, expected", [(5000, "5000"), (-3600, "-3600"), (2**40, str(2**40))])
def test_running_index_delta_is_64_bit(delta, expected):
    text = _zelpy.write_ready_file_text(ready_dict(), {"running_index_delta": delta})
    assert f"\nRunningIndexDelta(Negative:TargetCPUTimeInSec) {expected}\n" in text


@pytest.mark.parametrize("options, where", [
    pytest.param({"chop_level": 8.0}, "options.chop_level", id="float-chop-level"),
    pytest.param({"running_index_delta": 2**63}, "options.running_index_delta", id="delta-overflow"),
    pytest.param({"verbose": None}, "options.verbose", id="none-for-integer"),
    pytest.param({"restart_recipe_filename": 1}, "options.restart_recipe_filename", id="number-for-text"),
])
def test_unreadable_options(options, where):
    with raises_at(RuntimeError, "Unable to cast", where):
        _zelpy.write_ready_file_text(ready_dict(), options)


def test_ready_dictionary_is_read_before_the_options():
    ready = ready_dict()
    del ready["output_prefix"]
    with raises_at(RuntimeError, "^Missing required key: output_prefix$", "ready.output_prefix"):
        _zelpy.write_ready_file_text(ready, {"chop_level": 8.0})


def test_poscar_text():
    assert _zelpy.write_poscar_text(ready_dict()) == (
        "Li O\n"
        "1.0\n"
        " 4.0000000000 0.0000000000 0.0000000000\n"
        " -0.2500000000 4.5000000000 0.0000000000\n"
        " 0.0000000000 0.1250000000 6.0000000000\n"
        " Li O\n"
        " 1 1\n"
        "Direct\n"
        " 0.5000000000 0.0000000000 0.2500000000\n"
        " 0.0000000000 0.5000000000 0.7500000000")


def test_poscar_text_without_species_and_atoms():
    text = _zelpy.write_poscar_text(ready_dict(poscar_species_counts=[], atoms=[]))
    assert text.endswith(" 6.0000000000\n \n \nDirect\n")


@pytest.mark.parametrize("write", [_zelpy.write_poscar_text, _zelpy.write_ready_file_text])
def test_texts_that_are_not_utf8(write):
    with pytest.raises(UnicodeDecodeError):
        write(ready_dict(output_prefix=b"Li\xff"))


@pytest.mark.parametrize("write", [_zelpy.write_poscar_text, _zelpy.write_ready_file_text])
def test_ready_errors_pass_through(write):
    ready = ready_dict()
    del ready["rg_find_factor"]
    with raises_at(RuntimeError, "^Missing required key: rg_find_factor$", "ready.rg_find_factor"):
        write(ready)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        write([("lattice", {})])


def atom_kind(kind):
    return lambda ready: ready["atoms"][1].update(kind=kind)


def recipe_key(key, value):
    return lambda ready: ready["recipes"][0].update({key: value})


def modification_to(kind):
    return lambda ready: ready["recipes"][0]["modifications"][1].update(to=kind)


def prefix(text):
    return lambda ready: ready.update(output_prefix=text)


TOKEN = "it is empty or holds a blank, a line break or a NUL"
LINE = "it holds a line break or a NUL"


POSCAR, READY = _zelpy.write_poscar_text, _zelpy.write_ready_file_text
SPECIES, ATOM_LINE, RECIPE_LINE = "a POSCAR species line", "a ready-file atom line", "a ready-file recipe line"
MODIFICATION = "recipe 0, modification 1 has the kind"
PREFIX = "the model has the output prefix"
SUFFIXED = "the model has the output prefix with its suffix"

# (id, writer, change to the model, options, who holds the label, the label
# as the message shows it, the line it would break, why)
REFUSED = [
    *[(f"{write.__name__}-kind-{name}", write, atom_kind(kind), {}, "atom 1 has the kind", shown, line, TOKEN)
      for write, line in [(POSCAR, SPECIES), (READY, ATOM_LINE)]
      for name, kind, shown in [("empty", "", ""), ("blank", "Li a", "Li a"), ("line-feed", "Li\nO", r"Li\nO"),
                                ("tab", "Li\t", r"Li\t"), ("carriage-return", "O\r", r"O\r"),
                                ("form-feed", "O\f", r"O\f"), ("nul", "Li\0", r"Li\0")]],
    ("recipe-from-blank", READY, recipe_key("from", "M g"), {}, "recipe 0 has the kind", "M g", RECIPE_LINE, TOKEN),
    ("recipe-to-line-feed", READY, modification_to("N\n"), {}, MODIFICATION, r"N\n", RECIPE_LINE, TOKEN),
    ("recipe-to-empty", READY, modification_to(""), {}, MODIFICATION, "", RECIPE_LINE, TOKEN),
    ("poscar-prefix-line-feed", POSCAR, prefix("Li O\nspinel"), {}, PREFIX, r"Li O\nspinel", "a POSCAR title line",
     LINE),
    ("poscar-prefix-carriage-return", POSCAR, prefix("LiO\r"), {}, PREFIX, r"LiO\r", "a POSCAR title line", LINE),
    ("poscar-prefix-nul", POSCAR, prefix("Li\0O"), {}, PREFIX, r"Li\0O", "a POSCAR title line", LINE),
    ("ready-prefix-nul", READY, prefix("Li\0O"), {}, SUFFIXED, r"Li\0O_001", "the OutputPrefix line", TOKEN),
    ("ready-suffix-blank", READY, prefix("LiO"), {"output_prefix_suffix": " run 2"}, SUFFIXED, "LiO run 2",
     "the OutputPrefix line", TOKEN),
    ("ready-restart-name-blank", READY, prefix("LiO"), {"restart_recipe_filename": "my recipes.txt"},
     "the option restart_recipe_filename has the value", "my recipes.txt", "the RestartRecipeFilename line", TOKEN),
    ("ready-energy-line-feed", READY, prefix("LiO"), {"energy_table_default_line": "1 0 X\n2 0 Y"},
     "the option energy_table_default_line has the value", r"1 0 X\n2 0 Y", "a ready-file line", LINE),
]


@pytest.mark.parametrize("write, change, options, owner, shown, line, why",
                         [pytest.param(*row[1:], id=row[0]) for row in REFUSED])
def test_labels_the_layout_cannot_carry_are_refused(write, change, options, owner, shown, line, why):
    ready = ready_dict()
    change(ready)
    args = (ready, options) if write is READY else (ready,)
    with pytest.raises(RuntimeError) as info:
        write(*args)
    assert str(info.value) == f"{write.__name__}: {owner} '{shown}', which {line} cannot hold ({why})"


def test_labels_a_writer_turns_or_leaves_out_pass():
    # The ready file writes the prefix's whitespace as "_"; the POSCAR text has no recipes.
    assert "\nOutputPrefix Li_O_spinel_001\n" in _zelpy.write_ready_file_text(ready_dict(output_prefix="Li O\nspinel"))
    ready = ready_dict()
    recipe_key("from", "M g")(ready)
    assert _zelpy.write_poscar_text(ready) == _zelpy.write_poscar_text(ready_dict())


LABELLED = ready_dict(
    output_prefix="  Li\u2082O spinel\t#2",
    poscar_species_counts=[],
    atoms=[{"kind": "Li_sv", "oxidation": 1, "x": 0.5, "y": 0.0, "z": 0.25},
           {"kind": "O2-", "oxidation": -2, "x": 0.0, "y": 0.5, "z": 0.75},
           {"kind": "Li_sv", "oxidation": 1, "x": 0.25, "y": 0.5, "z": 0.0}],
    recipes=[{"from": "Li_sv", "oxidation": 1, "random_pickup": 2, "random_pickup_trial": 1,
              "modifications": [{"to": "vac", "oxidation": 0, "count": 1}, {"to": "Mg+2", "oxidation": 2, "count": 0}]},
             {"from": "O2-", "oxidation": -2, "random_pickup": 1, "random_pickup_trial": 1, "modifications": []}])


def test_poscar_text_reads_back_to_its_kinds_and_positions(tmp_path):
    path = tmp_path / "back.vasp"
    path.write_text(_zelpy.write_poscar_text(LABELLED), encoding="utf-8")
    guider = tmp_path / "guider.txt"
    guider.write_text("Target Li_sv 1\nNTargetSites 3\n====IonList====\nLi_sv 1\nO2- -2\nSTOP\n"
                      "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                      "back.vasp cell 1 NRecipe=1 (Li_sv -> Li_sv)\nSTOP\n")
    structure = _zelpy.parse_guider_text_to_guide_input(str(guider))["structure"]
    assert [(s["kind"], s["x"], s["y"], s["z"]) for s in structure["sites"]] == [
        (a["kind"], a["x"], a["y"], a["z"]) for a in LABELLED["atoms"]]


def test_ready_file_lines_split_back_into_their_columns():
    lines = _zelpy.write_ready_file_text(LABELLED).split("\n")
    atoms = [line.split() for line in lines[5:8]]
    assert [(k, float(q), float(x), float(y), float(z)) for k, q, x, y, z in atoms] == [
        (a["kind"], a["oxidation"], a["x"], a["y"], a["z"]) for a in LABELLED["atoms"]]
    assert lines[11].split() == ["OutputPrefix", "__Li\u2082O_spinel_#2_001"]
    recipe = lines[lines.index("NRecipe 1") + 4].split()
    assert recipe == ["Li_sv", "1.000", "2", "1", "vac", "0.000", "1", "Mg+2", "2.000", "0"]
