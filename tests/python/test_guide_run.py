"""The guide and run entry functions and the added-ion search, on dictionaries."""

import concurrent.futures
import json
import math
import os
import pathlib
import re
import shutil
import sys
import threading

import pytest

import _zelpy
from conftest import rocksalt_guide_input, run_to_end
from interrupted_child import interrupt_after_first_progress
from reader_errors import raises_at

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
CAST = r"^Unable to cast Python instance of type "

QUIET_SOLVE = {"swap_loop_enabled": False}


def without_clock(solve_result):
    """The solve result less its one clock reading."""
    out = dict(solve_result)
    out["summary"] = {k: v for k, v in solve_result["summary"].items() if k != "total_cpu_time"}
    return out


def test_guide_rocksalt_end_to_end():
    result = _zelpy.guide(rocksalt_guide_input())
    assert list(result) == ["ready", "diagnostics"]
    diagnostics = result["diagnostics"]
    assert list(diagnostics) == ["n_atom_config", "supercell_expansion", "rg_find_factor",
                                 "resolved_assignments", "messages"]
    ready = result["ready"]
    assert ready["supercell_expansion"] == [2, 1, 1] == diagnostics["supercell_expansion"]
    assert ready["rg_find_factor"] == diagnostics["rg_find_factor"] >= 1
    assert ready["chop_level"] == 100.0
    assert ready["output_prefix"] == "MgO"
    assert [(a["kind"], a["oxidation"]) for a in ready["atoms"]] == [("Mg", 2.0)] * 4 + [("O", -2.0)] * 4
    assert [(r["from"], r["random_pickup"], [(m["to"], m["count"]) for m in r["modifications"]])
            for r in ready["recipes"]] == [("Mg", 8, [("Li", 1)]), ("O", 8, [("F", 1)])]
    assert diagnostics["n_atom_config"] == 8
    assert diagnostics["resolved_assignments"] == [
        {"from": "Mg", "assigned_counts": [{"kind": "Li", "count": 1}]},
        {"from": "O", "assigned_counts": [{"kind": "F", "count": 1}]},
    ]
    messages = diagnostics["messages"]
    assert messages[:4] == [
        "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8",
        "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 16 *",
        "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 32",
        "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,1,1]",
    ]
    factor_lines = [m for m in messages if m.startswith("RGFindFactor= ")]
    assert len(factor_lines) == diagnostics["rg_find_factor"] + 1
    assert factor_lines[-2].endswith(" *")
    assert messages[-1] == "guide() core stub reached"


def test_guide_does_not_unwrap_a_run_input():
    with pytest.raises(KeyError, match="structure"):
        _zelpy.guide({"guide": rocksalt_guide_input()})


@pytest.mark.parametrize("call", [
    lambda: _zelpy.guide(input=rocksalt_guide_input()),
    lambda: _zelpy.run(arg0={"guide": rocksalt_guide_input()}),
    lambda: _zelpy.guide([("structure", {})]),
    lambda: _zelpy.run(None),
])
def test_entry_arguments_that_cannot_be_loaded(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_guide_errors_reach_python():
    bad = rocksalt_guide_input()
    bad["supercell_expansion"] = [3, 1, 1]
    with pytest.raises(RuntimeError, match="^explicit supercell expansion does not match n_target_sites$"):
        _zelpy.guide(bad)


def test_run_is_guide_then_solve():
    guide_input = rocksalt_guide_input()
    result = _zelpy.run({"guide": guide_input})
    assert list(result) == ["guide", "solve"]
    assert result["guide"] == _zelpy.guide(guide_input)
    solve = result["solve"]
    assert list(solve) == ["summary", "energy_table", "search_space", "window_evaluation",
                           "local_enumeration_loop", "local_reduction", "best", "worst", "messages"]
    alone = _zelpy.solve({"ready": result["guide"]["ready"]})
    assert solve["messages"] == alone["messages"] + ["run() core stub reached"]
    assert without_clock(solve) | {"messages": None} == without_clock(alone) | {"messages": None}
    # Default options: one window of at most 32 of the 8 x 8 candidates, then the swap stage.
    assert solve["local_enumeration_loop"]["processed_chunks"] == 1
    assert solve["search_space"]["primary_slice_window"]["decoded_count"] == 8
    assert any(m.startswith("[SOLVE] swap_loop_enabled=true") for m in solve["messages"])


def test_run_blocks_read_like_their_defaults():
    guide_input = rocksalt_guide_input()
    plain = _zelpy.run({"guide": guide_input})
    empty = _zelpy.run({"guide": guide_input, "solve": {}, "runtime": {}, "ignored": 1})
    assert without_clock(plain["solve"]) == without_clock(empty["solve"])
    reduction = plain["solve"]["local_reduction"]
    assert (reduction["rank"], reduction["world_size"]) == (0, 1)


def test_run_on_a_rank_of_two_walks_that_rank_slice():
    result = _zelpy.run({"guide": rocksalt_guide_input(), "solve": QUIET_SOLVE,
                         "runtime": {"world_size": 2, "rank": 1}})
    reduction = result["solve"]["local_reduction"]
    assert (reduction["rank"], reduction["world_size"]) == (1, 2)
    ranges = result["solve"]["search_space"]["work_slice"]["recipe_ranges"]
    primary = result["solve"]["search_space"]["primary_recipe_index"]
    assert [(r["start"], r["end"]) for r in ranges if r["recipe_index"] == primary] == [(4, 7)]


@pytest.mark.parametrize("run_input, error, match, where", [
    ({}, KeyError, "guide", "guide"),
    ({"guide": None}, TypeError, "not iterable", "guide"),
    ({"guide": rocksalt_guide_input(), "solve": None}, TypeError, "not iterable", "solve"),
    ({"guide": rocksalt_guide_input(), "runtime": None}, TypeError, "not iterable", "runtime"),
    ({"guide": rocksalt_guide_input(), "solve": {"max_swap": "two"}}, RuntimeError, CAST, "solve.max_swap"),
    ({"guide": rocksalt_guide_input(), "runtime": {"rank": None}}, RuntimeError, CAST, "runtime.rank"),
    ({"guide": {**rocksalt_guide_input(), "recipes": [{"from": "Na", "to": ["Na", 11]}]}}, RuntimeError, CAST,
     "guide.recipes[0].to"),
    ({"guide": rocksalt_guide_input(), "solve": {"swap_loop_starting_sites": [
        {"kind": "Na", "x": 0, "y": 0, "z": 0, "oxidation": float("nan")}]}}, RuntimeError,
     "^Charge is not a finite number: nan$", "solve.swap_loop_starting_sites[0].oxidation"),
    ({"guide": {**rocksalt_guide_input(), "supercell_expansion": [1, 1, 1]}}, RuntimeError,
     "^explicit supercell expansion does not match n_target_sites$", None),
])
def test_run_input_errors(run_input, error, match, where):
    with raises_at(error, match, where):
        _zelpy.run(run_input)


def test_run_text_that_is_not_utf8_fails_before_the_run():
    calls = []
    solve = {"progress_callback": calls.append}
    guide_input = rocksalt_guide_input(title=b"MgO\xff")
    with pytest.raises(UnicodeDecodeError):
        _zelpy.run({"guide": guide_input, "solve": solve})
    guide_input = rocksalt_guide_input()
    guide_input["recipes"][1]["to"] = ["O", bytearray(b"F\xe9")]
    with pytest.raises(UnicodeDecodeError):
        _zelpy.run({"guide": guide_input, "solve": solve})
    assert calls == []
    # A recipe whose source names no kind never reaches the result.
    guide_input["recipes"] = [{"from": "Mg", "to": ["Mg", "Li"]}, {"from": "O", "to": ["O", "F"]},
                              {"from": "Xx", "to": [b"\xff"]}]
    assert _zelpy.run({"guide": guide_input, "solve": QUIET_SOLVE})["solve"]["messages"][-1] == \
        "run() core stub reached"


def test_run_accepts_the_run_input_read_from_a_guider_text(tmp_path):
    guider = tmp_path / "guider.txt"
    guider.write_text(
        "Target Li 0.25 Mn 0.375 Mg 0.125 O 0.25\nNTargetSites 8\n"
        "====IonList====\nLi 1\nMn 3\nMg 2\nO -2\nSTOP\n"
        "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
        "poscar_scaled_direct.vasp LMO 1 NRecipe= 1 (Mn -> Mn Mg)\nSTOP\n")
    run_input = _zelpy.parse_guider_text_to_run_input(str(guider), str(DATA))
    result = _zelpy.run(run_input)
    assert result["guide"] == _zelpy.guide(run_input["guide"])
    assert result["guide"]["ready"]["output_prefix"] == "LMO"
    assert result["solve"]["messages"][-1] == "run() core stub reached"


def test_sigint_interrupts_a_long_run_that_let_the_lock_go():
    # A 2x2x1 supercell with pools of 16 holding 8 Li and 8 F: 12870 x 12870
    # configurations under a 60-second budget, which ends the call long
    # before the work could.
    guide_input = rocksalt_guide_input(32, (("Mg", 8), ("Li", 8), ("O", 8), ("F", 8)),
                                       options={"chop_level": 8.0})
    report, waited = interrupt_after_first_progress("run", guide_input)
    assert report["outcome"] == "KeyboardInterrupt"
    assert waited < 5.0
    # About 500 ticks a second while the lock is free; a run holding it would
    # let the counter through only at its rare switch points. The bound is low
    # so that a loaded two-core machine still passes.
    assert report["ticks"] >= 20


RANK_RUN = r"""
import json, sys
from mpi4py import MPI
import _zelpy

comm = MPI.COMM_WORLD
result = _zelpy.run({"guide": json.loads(sys.argv[1]), "solve": json.loads(sys.argv[2]),
                     "runtime": {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}})
ranks = comm.gather(result["solve"]["messages"], root=0)
if comm.Get_rank() == 0:
    print(json.dumps(ranks))
"""


def test_run_under_mpiexec_synchronises_the_stride():
    """Two ranks: run installs the adaptive-stride hook as solve does, so both
    ranks log the same synchronised stride at each monitoring step."""
    from mpi_required import mpi_unavailable

    mpiexec = shutil.which("mpiexec")
    if mpiexec is None:
        mpi_unavailable("mpiexec not found")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(_zelpy.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    # 168 primary candidates (two Li and one Al among eight Mg sites).
    guide_input = rocksalt_guide_input(16, (("Mg", 5), ("Li", 2), ("Al", 1), ("O", 8)),
                                       options={"chop_level": 8.0})
    guide_input["charges"]["values"].append({"kind": "Al", "oxidation": 3.0})
    guide_input["recipes"] = [{"from": "Mg", "to": ["Mg", "Li", "Al"]}]
    solve = {"swap_loop_enabled": False, "enumeration_exhaust_all": True, "running_index_delta": -600,
             "mpi_adaptive_stride_sync": True, "local_enumeration_limit": 4}
    out, err, code = run_to_end([mpiexec, "-n", "2", sys.executable, "-c", RANK_RUN, json.dumps(guide_input),
                                 json.dumps(solve)], env)
    if code != 0 and "mpi4py" in err:
        mpi_unavailable("mpi4py does not run under mpiexec: " + (err.strip().splitlines() or ["?"])[-1])
    assert code == 0, err
    syncs = [[line for line in messages if re.match(r"\[SOLVE\] adaptive_running_index_sync ", line)]
             for messages in json.loads(out)]
    assert syncs[0] and len(syncs[0]) == len(syncs[1])
    synced = [[line.rsplit("synced_stride=", 1)[1] for line in rank] for rank in syncs]
    assert synced[0] == synced[1]


CUBE4 = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]}
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
# Sends every seed to the body centre, so the result does not depend on the draws.
TO_CENTRE = [[0, 0, 0, 0.5], [0, 0, 0, 0.5], [0, 0, 0, 0.5]]


def test_add_ions_result_dictionary():
    # Against a site at the origin the eight corner images at sqrt(12) form the
    # shell, each at weighted length sqrt(4^2 + 4^2 + 2^2) = 6.
    result = _zelpy.compute_add_ions(CUBE4, [(0.0, 0.0, 0.0)], [TO_CENTRE], 1, {"n_random_seeds": 3})
    assert list(result) == ["added_sites", "chosen_random_seeds", "neighbor_distance_max", "log"]
    assert result["added_sites"] == [{"fractional": [0.5, 0.5, 0.5], "cartesian": [2.0, 2.0, 2.0]}]
    assert len(result["chosen_random_seeds"]) == 1 and len(result["chosen_random_seeds"][0]) == 3
    assert result["neighbor_distance_max"] == 6.0
    assert result["log"] == ["0/3 6"]
    weighted = _zelpy.compute_add_ions(CUBE4, [[0, 0, 0]], [TO_CENTRE], 1,
                                       options={"abc_weights": (1, 1, 1), "n_random_seeds": 1})
    assert weighted["neighbor_distance_max"] == pytest.approx(math.sqrt(12), rel=1e-15)


def test_add_ions_defaults_and_seeding():
    lone = _zelpy.compute_add_ions(CUBE4, [], [IDENTITY], 1)
    assert lone["log"] == ["0/2000 0"]
    assert lone["chosen_random_seeds"] == [lone["added_sites"][0]["fractional"]]
    options = {"n_random_seeds": 20, "random_seed": 2**32 - 1, "wyc_identity_length": 1.0}
    first = _zelpy.compute_add_ions(CUBE4, [[0, 0, 0]], [IDENTITY], 3, options)
    assert first == _zelpy.compute_add_ions(CUBE4, [[0, 0, 0]], [IDENTITY], 3, options)
    other = _zelpy.compute_add_ions(CUBE4, [[0, 0, 0]], [IDENTITY], 3, {**options, "random_seed": 5})
    assert other["added_sites"] != first["added_sites"]


def test_add_ions_nothing_wanted_needs_no_operation():
    assert _zelpy.compute_add_ions(CUBE4, [], [], 0) == {
        "added_sites": [], "chosen_random_seeds": [], "neighbor_distance_max": 0.0, "log": []}


# (..., expected exception, message pattern, where the value was: None for the core's own checks)
@pytest.mark.parametrize("existing, operations, n_to_add, options, error, match, where", [
    ([[0, 0]], [IDENTITY], 1, {}, RuntimeError, "^Each existing fractional position must be a length-3 sequence$",
     "existing_fractional[0]"),
    ([[0, 0, 0], 0.5], [IDENTITY], 1, {}, TypeError, "is not an instance of 'sequence'", "existing_fractional[1]"),
    ([[0, "0", 0]], [IDENTITY], 1, {}, RuntimeError, CAST, "existing_fractional[0][1]"),
    ([], [IDENTITY, IDENTITY[:2]], 1, {}, RuntimeError, "^Each WYC operation must have exactly 3 rows$",
     "wyc_operations[1]"),
    ([], [[IDENTITY[0], [0, 1, 0], IDENTITY[2]]], 1, {}, RuntimeError,
     "^Each WYC operation row must have exactly 4 columns$", "wyc_operations[0][1]"),
    ([], [[IDENTITY[0], 7, IDENTITY[2]]], 1, {}, TypeError, "is not an instance of 'sequence'", "wyc_operations[0][1]"),
    ([], [[IDENTITY[0], IDENTITY[1], [0, 0, 1, None]]], 1, {}, RuntimeError, CAST, "wyc_operations[0][2][3]"),
    ([], [], 1, {}, RuntimeError, "^compute_add_ions requires at least one WYC operation$", None),
    ([], [IDENTITY], 1, {"random_seed": -1}, RuntimeError, CAST, "options.random_seed"),
    ([], [IDENTITY], 1, {"random_seed": 2**32}, RuntimeError, CAST, "options.random_seed"),
    ([], [IDENTITY], 1, {"random_seed": 1.0}, RuntimeError, CAST, "options.random_seed"),
    ([], [IDENTITY], 1, {"abc_weights": [1, 2]}, RuntimeError, "^Expected length-3 sequence$", "options.abc_weights"),
    ([], [TO_CENTRE], 2, {}, RuntimeError, "^compute_add_ions found no seed", None),
])
def test_add_ions_errors(existing, operations, n_to_add, options, error, match, where):
    with raises_at(error, match, where):
        _zelpy.compute_add_ions(CUBE4, existing, operations, n_to_add, options)


@pytest.mark.parametrize("args", [
    (CUBE4, ((0, 0, 0),), [IDENTITY], 1),  # a tuple where a list is expected
    (CUBE4, [], [IDENTITY], 1.0),
    (CUBE4, [], [IDENTITY], 1, None),
])
def test_add_ions_arguments_that_cannot_be_loaded(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zelpy.compute_add_ions(*args)


def test_runs_in_threads_add_the_ions_a_lone_run_adds():
    """run lets the interpreter lock go for its guide too, so eight threads
    search for added ions at once: each must draw exactly what a lone run draws."""
    guide_input = rocksalt_guide_input(8, (("Mg", 4), ("O", 4), ("F", 2)),
                                       options={"n_random_seeds": 3000, "skip_ewald_evaluation": True})
    guide_input["recipes"] = []
    guide_input["symmetry"] = {"wyc_operations": [IDENTITY]}
    run_input = {"guide": guide_input, "solve": QUIET_SOLVE}
    alone = _zelpy.run(run_input)["guide"]
    assert len(alone["ready"]["atoms"]) == 10

    start = threading.Barrier(8)

    def together():
        start.wait()
        return _zelpy.run(run_input)["guide"]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: together(), range(8)))
    assert all(result == alone for result in results)
