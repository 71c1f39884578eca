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
