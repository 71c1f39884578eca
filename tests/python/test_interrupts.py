"""Ctrl-C ends every long call of the module within about a second, also the
calls that hold the interpreter lock from start to end and the work before and
after a solve's window loop."""

import json
import pathlib
import signal
import time

import pytest

import _zelpy
from conftest import rocksalt_guide_input
from interrupted_child import interrupt_call, interrupt_child

EXAMPLE = json.loads((pathlib.Path(__file__).resolve().parents[2] / "examples" / "mgo_li_f_ready.json").read_text())
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
CUBE = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]}
# Every call below runs for many seconds uninterrupted (the swap loop on this
# 4x4x4 model about 15 s, the others for hours).
FOREVER = 10**8
# 512 sites, 100 of the 256 Mg become Li: about 75 accepting rounds.
SWAP_MODEL = dict(EXAMPLE, supercell_expansion=[4, 4, 4], recipes=[
    dict(EXAMPLE["recipes"][0], random_pickup=256, modifications=[{"to": "Li", "oxidation": 1.0, "count": 100}])])
# The same cell with a single Li to place: 256 candidates, one window, and
# then a swap stage from SWAP_MODEL's occupation after one round.
SWAP_STAGE = {
    "ready": dict(SWAP_MODEL, recipes=[dict(SWAP_MODEL["recipes"][0], modifications=[
        {"to": "Li", "oxidation": 1.0, "count": 1}])]),
    "options": {"local_enumeration_limit": 1, "max_swap": FOREVER, "swap_loop_seed_source": 3,
                "swap_loop_starting_sites": _zelpy.compute_swap_loop(SWAP_MODEL, {"max_swap": 1})
                ["final_structure"]["sites"]},
}


def displaced(atoms):
    """The atoms of a rock-salt cell, each moved off its ideal place so that the
    pair distances of a supercell rarely repeat bit for bit: at 4096 sites one
    full Ewald sum and one energy-cache build then take several seconds each."""
    return [dict(atom, x=atom["x"] + 0.0123 * (1 + i % 3), y=atom["y"] + 0.0123 * (2 - i % 2),
                 z=atom["z"] + 0.0123 * (i % 5)) for i, atom in enumerate(atoms)]


LARGE_MODEL = dict(EXAMPLE, supercell_expansion=[8, 8, 8], rg_find_factor=1, atoms=displaced(EXAMPLE["atoms"]),
                   recipes=[dict(EXAMPLE["recipes"][0], random_pickup=2048,
                                 modifications=[{"to": "Li", "oxidation": 1.0, "count": 1}])])


def expanded(model):
    """The model's canonical supercell as a ready model of its own: the probes
    take the atoms as they are, without expanding them."""
    n = model["supercell_expansion"]
    atoms = [dict(atom, x=(atom["x"] + i) / n[0], y=(atom["y"] + j) / n[1], z=(atom["z"] + k) / n[2])
             for i in range(n[0]) for j in range(n[1]) for k in range(n[2]) for atom in model["atoms"]]
    lattice = {axis: [v * n[m] for v in model["lattice"][axis]] for m, axis in enumerate("abc")}
    return dict(model, atoms=atoms, lattice=lattice, supercell_expansion=[1, 1, 1])


LARGE_CELL = expanded(LARGE_MODEL)
EXAMPLE_SITES = {"title": "MgO", "lattice": EXAMPLE["lattice"], "fractional_coordinates": True,
                 "sites": [{"kind": a["kind"], "x": a["x"], "y": a["y"], "z": a["z"], "oxidation": a["oxidation"]}
                           for a in EXAMPLE["atoms"]]}
MESH_SPEC = {"add_meshes": [0.1, 0.1, 0.1], "min_distance_between_added_sites": 0.0, "n_monte_carlo": FOREVER,
             "monte_carlo_monitor_index": 0,
             "added_kinds": [{"kind": "Li", "n_added": 2, "oxidation": 1.0, "neighbor_kinds": []}]}


def guide_adding_ions():
    """Rock salt short of two Li sites, found by an endless added-ion search."""
    guide_input = rocksalt_guide_input(8, (("Mg", 4), ("O", 4), ("Li", 2)),
                                       options={"n_random_seeds": FOREVER, "chop_level": 8.0})
    guide_input["recipes"] = []
    guide_input["charges"]["values"].append({"kind": "Li", "oxidation": 1.0})
    guide_input["symmetry"] = {"space_group": 1, "wyc_operations": [IDENTITY]}
    return guide_input


def guide_of_many_short_searches():
    """Rock salt plus 300 species of one site each that the structure lacks: 300
    added-ion searches of a few hundredths of a second, seconds in all. The
    target of 8 sites keeps the cell unexpanded, so each species adds one site."""
    kinds = ["X%d" % i for i in range(300)]
    guide_input = rocksalt_guide_input(8, [("Mg", 4), ("O", 4)] + [(k, 1) for k in kinds],
                                       options={"n_random_seeds": 300, "skip_ewald_evaluation": True})
    guide_input["recipes"] = []
    guide_input["charges"]["values"] += [{"kind": k, "oxidation": 0.0} for k in kinds]
    guide_input["symmetry"] = {"space_group": 1, "wyc_operations": [IDENTITY]}
    return guide_input


def guide_of_large_cell():
    """A guide to 4096 displaced rock-salt sites: its image-factor search sums
    the whole supercell at factors 1, 2 and 3."""
    guide_input = rocksalt_guide_input(4096, (("Mg", 2047), ("Li", 1), ("O", 2047), ("F", 1)),
                                       options={"chop_level": 8.0})
    guide_input["structure"]["sites"] = displaced(guide_input["structure"]["sites"])
    return guide_input


def scattered_positions(count):
    """Fractional positions spread over the cell without repeats."""
    return [[(i * 0.618034) % 1.0, (i * 0.414214) % 1.0, (i * 0.732051) % 1.0] for i in range(count)]


def many_atoms_model():
    """A million atoms of a ready model: its text takes several seconds."""
    return dict(EXAMPLE, atoms=[dict(EXAMPLE["atoms"][i % len(EXAMPLE["atoms"])], x=p[0], y=p[1], z=p[2])
                                for i, p in enumerate(scattered_positions(1_000_000))])

CALLS = [
    pytest.param("compute_add_ions", [CUBE, [[0.0, 0.0, 0.0]], [IDENTITY], 20,
                 {"n_random_seeds": FOREVER, "wyc_identity_length": 0.1}], id="add-ions"),
    # Cheap seed draws, then scoring steps of tens of milliseconds each against
    # 50,000 existing sites: a trial's scoring alone takes seconds.
    pytest.param("compute_add_ions", [CUBE, scattered_positions(50_000), [IDENTITY], 300,
                 {"n_random_seeds": FOREVER, "wyc_identity_length": 0.0}], id="add-ions-costly-scoring"),
    # Decoding and converting a pool of 5e7 sites takes several seconds.
    pytest.param("decode_candidate_assignment",
                 [{"from": "Mg", "oxidation": 2.0, "random_pickup": 50_000_000, "random_pickup_trial": 0,
                   "modifications": [{"to": "Li", "oxidation": 1.0, "count": 1}]}, 1], id="decode-large-pool"),
    # Built only when its case runs.
    pytest.param("write_ready_file_text", lambda: [many_atoms_model()], id="ready-file-text"),
    pytest.param("compute_generalized_swap_loop",
                 [EXAMPLE, {"number_starts": FOREVER,
                            "site_groups": [{"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]}],
                 id="generalized-swap-loop"),
    pytest.param("run_add_sites_monte_carlo", [EXAMPLE_SITES, MESH_SPEC, {}], id="add-sites-monte-carlo"),
    pytest.param("compute_swap_loop", [SWAP_MODEL, {"max_swap": 0}], id="swap-loop"),
    pytest.param("solve", [SWAP_STAGE], id="solve-swap-stage"),
    pytest.param("solve", [{"ready": LARGE_MODEL, "options": {"local_enumeration_limit": 1, "max_swap": 0}}],
                 id="solve-set-up"),
    pytest.param("compute_swap_loop", [LARGE_MODEL, {"max_swap": 0}], id="swap-loop-cache-build"),
    pytest.param("probe_swap_real_delta", [LARGE_CELL, 0, 1, 1, 8.0], id="probe-swap-cache-build"),
    pytest.param("probe_site_update_delta", [LARGE_CELL, [0], [1.0], [], 1, 8.0], id="probe-site-update-cache-build"),
    pytest.param("guide", [guide_adding_ions()], id="guide"),
    pytest.param("run", [{"guide": guide_adding_ions()}], id="run-guide-stage"),
    pytest.param("guide", [guide_of_large_cell()], id="guide-image-factor-search"),
    pytest.param("guide", [guide_of_many_short_searches()], id="guide-many-short-searches"),
]


@pytest.mark.parametrize("function, arguments", CALLS)
def test_sigint_ends_the_call_within_about_a_second(function, arguments):
    if callable(arguments):
        arguments = arguments()
    report, waited = interrupt_call(function, *arguments)
    assert report["outcome"] == "KeyboardInterrupt"
    # The checks come every tenth of a second of work; the rest is the child's
    # exit, with slack for a loaded two-core machine.
    assert waited < 3.0


def needle_guide_input():
    """Rock salt's Mg and O on a 1e-9 A edge, apart along a and b so that they
    stay distinct sites, grown to 1e8 sites."""
    guide_input = rocksalt_guide_input(10**8, (("Mg", 5 * 10**7 - 1), ("Li", 1), ("O", 5 * 10**7 - 1), ("F", 1)),
                                       lengths=(4.1, 4.2, 1e-9))
    guide_input["structure"]["sites"] = [{"kind": "Mg", "x": 0.0, "y": 0.0, "z": 0.0},
                                         {"kind": "O", "x": 0.5, "y": 0.5, "z": 0.0}]
    return guide_input


@pytest.mark.parametrize("call", [
    lambda: _zelpy.compute_supercell_expansion({"a": [1.0, 0, 0], "b": [0, 1.0, 0], "c": [0, 0, 1e-9]}, 1, 10**8),
    lambda: _zelpy.guide(needle_guide_input()),
], ids=["compute_supercell_expansion", "guide"])
def test_a_needle_cell_is_refused_before_its_growth_starts(call):
    """A 1e-9 A edge grown to 1e8 sites would take millions of steps and log lines."""
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^compute_supercell_expansion: cannot grow the lattice a=\(") as error:
        call()
    assert time.monotonic() - started < 1.0
    assert "c=(0, 0, 1e-09)" in str(error.value)


# Builds 10^5 copies of one local reduction, the energies spread so that most
# inputs take over the best and the worst, and merges them: about ten seconds.
MERGE_CHILD = r"""
import json, sys
import _zelpy

local = json.loads(sys.stdin.readline())
inputs = [dict(local, rank=i, local_e_min=-float(i), local_e_max=float(i)) for i in range(100_000)]
print("started", flush=True)
try:
    _zelpy.combine_local_reductions(inputs)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps({"outcome": outcome}), flush=True)
"""


def test_sigint_ends_the_merge_of_many_reductions():
    local = _zelpy.solve({"ready": EXAMPLE, "options": {"local_enumeration_limit": 1, "max_swap": 0}})["local_reduction"]
    report, waited = interrupt_child([MERGE_CHILD], json.dumps(local))
    assert report["outcome"] == "KeyboardInterrupt"
    assert waited < 3.0


def seconds_to_answer_an_alarm(call, after=0.2):
    """Runs `call` in this process with SIGALRM due `after` seconds in, its
    handler raising KeyboardInterrupt as Ctrl-C's does; returns the seconds from
    the alarm to the call's end. No child process: cheap enough for millions of
    atoms, whose JSON a child would take seconds to read."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, after)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - started - after
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# 3e6 atoms (one dict, listed 3e6 times, so the list costs nothing to build):
# reading them took about 2.7 s without a poll, writing their POSCAR text 10 s.
MILLIONS_OF_ATOMS = dict(EXAMPLE, atoms=[EXAMPLE["atoms"][0]] * 3_000_000)


@pytest.mark.parametrize("call", [
    lambda: _zelpy.write_poscar_text(MILLIONS_OF_ATOMS),
    lambda: _zelpy.analyze_search_space(MILLIONS_OF_ATOMS),
    lambda: _zelpy.write_ready_file_text(MILLIONS_OF_ATOMS),
    lambda: _zelpy.compute_generalized_swap_loop(MILLIONS_OF_ATOMS, {"site_groups": [
        {"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]}),
], ids=["write_poscar_text", "analyze_search_space", "write_ready_file_text", "compute_generalized_swap_loop"])
def test_sigint_ends_the_reading_of_millions_of_atoms(call):
    assert seconds_to_answer_an_alarm(call) < 1.0


def test_a_generalized_swap_loop_too_large_for_memory_is_refused_at_once():
    """8e6 sites, whose energy cache would need 1e15 bytes: refused before the
    per-site tables (seconds of work) are built."""
    started = time.monotonic()
    with pytest.raises(MemoryError, match=r"^the energy cache of 8000000 sites \(pair matrix\): needs about"):
        _zelpy.compute_generalized_swap_loop(dict(EXAMPLE, supercell_expansion=[100, 100, 100]), {"site_groups": [
            {"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]})
    assert time.monotonic() - started < 1.0
