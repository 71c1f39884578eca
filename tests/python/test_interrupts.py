"""Ctrl-C ends every long call of the module within about a second, also the
calls that hold the interpreter lock from start to end and the work before and
after a solve's window loop. Each call below is interrupted from inside
itself: a value it reads marks SIGINT (interrupting), so the signal is there
before its work starts, however fast the machine."""

import json
import pathlib
import time

import pytest

import _zelpy
from conftest import rocksalt_guide_input
from interrupted_child import interrupt_at_third_check, interrupting, raised_by

EXAMPLE = json.loads((pathlib.Path(__file__).resolve().parents[2] / "examples" / "mgo_li_f_ready.json").read_text())
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
CUBE = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]}
# Every call below runs for seconds uninterrupted (decoding the large pool
# about 1.5 s, the swap loop on this 4x4x4 model about 15 s, the searches with
# FOREVER starts or seeds for hours). The steps the module itself polls ask
# for signals at their start; those polled in the search ask a tenth of a
# second into it, about a hundredth of the call or less.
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


def interrupting_last_count(model):
    """`model` (a ready model or one recipe) whose last modification's count
    marks SIGINT as it is read: the last value the reading takes, so the
    signal is taken by the work that follows."""
    recipes = [dict(r) for r in model.get("recipes", [model])]
    last = recipes[-1]
    last["modifications"] = [dict(m) for m in last["modifications"]]
    last["modifications"][-1]["count"] = interrupting(last["modifications"][-1]["count"])
    return dict(model, recipes=recipes) if "recipes" in model else last


CATION = [{"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]
# Each case gives its arguments when it runs: an interrupting value marks a
# signal at every read, so none is shared between cases.
CALLS = [
    pytest.param("compute_add_ions", lambda: [CUBE, [[0.0, 0.0, 0.0]], [IDENTITY], 20,
                 {"n_random_seeds": FOREVER, "wyc_identity_length": interrupting(0.1)}], id="add-ions"),
    # Cheap seed draws, then scoring steps of tens of milliseconds each against
    # 50,000 existing sites: a trial's scoring alone takes seconds.
    pytest.param("compute_add_ions", lambda: [CUBE, scattered_positions(50_000), [IDENTITY], 300,
                 {"n_random_seeds": FOREVER, "wyc_identity_length": interrupting(0.0)}],
                 id="add-ions-costly-scoring"),
    # Decoding and converting a pool of 5e7 sites.
    pytest.param("decode_candidate_assignment", lambda: [interrupting_last_count(
        {"from": "Mg", "oxidation": 2.0, "random_pickup": 50_000_000, "random_pickup_trial": 0,
         "modifications": [{"to": "Li", "oxidation": 1.0, "count": 1}]}), 1], id="decode-large-pool"),
    pytest.param("write_ready_file_text", lambda: [interrupting_last_count(many_atoms_model())], id="ready-file-text"),
    # The element charges are read last.
    pytest.param("compute_generalized_swap_loop", lambda: [EXAMPLE, {
        "number_starts": FOREVER, "site_groups": CATION,
        "element_charges": [{"kind": "Mg", "oxidation": interrupting(2.0)}]}], id="generalized-swap-loop"),
    pytest.param("run_add_sites_monte_carlo", lambda: [EXAMPLE_SITES, dict(MESH_SPEC, added_kinds=[
        dict(MESH_SPEC["added_kinds"][0], oxidation=interrupting(1.0))]), {}], id="add-sites-monte-carlo"),
    pytest.param("compute_swap_loop", lambda: [interrupting_last_count(SWAP_MODEL), {"max_swap": 0}],
                 id="swap-loop"),
    pytest.param("solve", lambda: [{"ready": interrupting_last_count(LARGE_MODEL),
                                    "options": {"local_enumeration_limit": 1, "max_swap": 0}}], id="solve-set-up"),
    pytest.param("compute_swap_loop", lambda: [interrupting_last_count(LARGE_MODEL), {"max_swap": 0}],
                 id="swap-loop-cache-build"),
    pytest.param("probe_swap_real_delta", lambda: [interrupting_last_count(LARGE_CELL), 0, 1, 1, 8.0],
                 id="probe-swap-cache-build"),
    pytest.param("probe_site_update_delta", lambda: [interrupting_last_count(LARGE_CELL), [0], [1.0], [], 1, 8.0],
                 id="probe-site-update-cache-build"),
    pytest.param("guide", lambda: [with_interrupting_chop_level(guide_adding_ions())], id="guide"),
    pytest.param("run", lambda: [{"guide": with_interrupting_chop_level(guide_adding_ions())}], id="run-guide-stage"),
    pytest.param("guide", lambda: [with_interrupting_chop_level(guide_of_large_cell())],
                 id="guide-image-factor-search"),
    pytest.param("guide", lambda: [with_interrupting_chop_level(guide_of_many_short_searches())],
                 id="guide-many-short-searches"),
]


def with_interrupting_chop_level(guide_input):
    """The options are the last part of a guide input read."""
    options = dict(guide_input["options"], chop_level=interrupting(guide_input["options"].get("chop_level", 8.0)))
    return dict(guide_input, options=options)


@pytest.mark.parametrize("function, arguments", CALLS)
def test_sigint_ends_the_call_within_about_a_second(function, arguments):
    arguments = arguments()
    started = time.monotonic()
    assert isinstance(raised_by(getattr(_zelpy, function), *arguments), KeyboardInterrupt)
    # The work asks every tenth of a second; the rest is the reading (a second
    # for the million atoms), with room for a loaded two-core machine.
    assert time.monotonic() - started < 8.0


def test_sigint_ends_a_solve_in_its_swap_stage():
    """The same cell with a single Li to place: 256 candidates, one window, and
    then a swap stage of many seconds from SWAP_MODEL's occupation after one
    round; the signal marked at its start is taken inside it."""
    with interrupt_at_third_check() as mark:
        def progress(event):
            if event["stage"] == "solve.swap.started":
                mark()
        stage = dict(SWAP_STAGE, options=dict(SWAP_STAGE["options"], progress_callback=progress))
        started = time.monotonic()
        assert isinstance(raised_by(_zelpy.solve, stage), KeyboardInterrupt)
    assert time.monotonic() - started < 8.0


@pytest.mark.parametrize("function", ["solve", "run"])
def test_sigint_ends_the_result_dictionary_of_a_walk(function):
    """With entries kept, a dictionary per configuration is built after the
    walk (seconds for a walk of a fraction of one). The signal is marked at
    the call's last event, after which the walk has no check left: the
    building of those dictionaries must take it and end the call without a
    result."""
    walk = {}
    with interrupt_at_third_check() as mark:
        def progress(event):
            if event["stage"] == "solve.swap.done":
                mark()
        walk["progress_callback"] = progress
        if function == "solve":
            call = {"ready": EXAMPLE, "options": walk}
        else:
            call = {"guide": rocksalt_guide_input(options={"chop_level": 8.0}), "solve": walk}
        assert isinstance(raised_by(getattr(_zelpy, function), call), KeyboardInterrupt)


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
    # Milliseconds; the bound holds on a loaded two-core machine.
    assert time.monotonic() - started < 5.0
    assert "c=(0, 0, 1e-09)" in str(error.value)


def test_sigint_ends_the_merge_of_many_reductions():
    """10^4 ranks' reductions, the energies spread so that each input takes
    over the best and the worst. The last value read marks the signal, so it
    is the merge that must take it."""
    local = _zelpy.solve({"ready": EXAMPLE, "options": {"local_enumeration_limit": 1, "max_swap": 0}})["local_reduction"]
    n = 10_000
    inputs = [dict(local, rank=i, world_size=n, local_e_min=-float(i), local_e_max=float(i)) for i in range(n)]
    inputs[-1]["local_e_max"] = interrupting(float(n - 1))
    assert isinstance(raised_by(_zelpy.combine_local_reductions, inputs), KeyboardInterrupt)


def model_interrupted_before_its_atoms():
    """A ready model without recipes whose signal is marked by the last value
    read before its atoms: the reading of the atoms must take it, since the
    little work after them asks for none."""
    counts = [dict(c) for c in EXAMPLE["poscar_species_counts"]]
    counts[-1]["count"] = interrupting(counts[-1]["count"])
    return dict(EXAMPLE, poscar_species_counts=counts, recipes=[])


@pytest.mark.parametrize("function, more", [
    ("write_poscar_text", []),
    ("analyze_search_space", []),
    ("write_ready_file_text", []),
    ("compute_generalized_swap_loop", [{"site_groups": CATION}]),
])
def test_sigint_ends_the_reading_of_atoms(function, more):
    # The module function itself, not a Python wrapper of it, whose own line
    # after the call would take a signal the call left pending.
    assert isinstance(raised_by(getattr(_zelpy, function), model_interrupted_before_its_atoms(), *more),
                      KeyboardInterrupt)


def test_a_generalized_swap_loop_too_large_for_memory_is_refused_at_once():
    """8e6 sites, whose energy cache would need 1e15 bytes: refused before the
    per-site tables (seconds of work) are built."""
    started = time.monotonic()
    with pytest.raises(MemoryError, match=r"^the energy cache of 8000000 sites \(pair matrix\): needs about"):
        _zelpy.compute_generalized_swap_loop(dict(EXAMPLE, supercell_expansion=[100, 100, 100]),
                                             {"site_groups": CATION})
    # Milliseconds; the bound holds on a loaded two-core machine.
    assert time.monotonic() - started < 3.0
