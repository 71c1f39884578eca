"""Inputs whose one number asks for more memory than any machine running the
tests holds: each is refused at once with MemoryError naming that input."""

import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import textwrap
import time

import pytest

import _zelpy
from conftest import rocksalt_guide_input

LATTICE = {"a": [4.2, 0.0, 0.0], "b": [0.0, 4.2, 0.0], "c": [0.0, 0.0, 4.2]}
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]


def recipe(n, placed, source="Mg"):
    return {"from": source, "oxidation": 2.0, "random_pickup": n, "random_pickup_trial": 1,
            "modifications": [{"to": "Li", "oxidation": 1.0, "count": placed}]}


def ready(recipes, kind="Mg", expansion=(2, 2, 1)):
    return {"lattice": LATTICE, "supercell_expansion": list(expansion), "rg_find_factor": 1,
            "chop_level": 8.0, "output_prefix": "limits",
            "atoms": [{"kind": kind, "oxidation": 2.0, "x": 0.0, "y": 0.0, "z": 0.0},
                      {"kind": "O", "oxidation": -2.0, "x": 0.5, "y": 0.5, "z": 0.5}],
            "recipes": recipes}


# 2^31 - 1 positions with labels of 100 characters: about 280 GB for one candidate.
HUGE_POOL = recipe(2**31 - 1, 2**30, source="M" * 100)
# 1290^3 points, just inside the 32-bit point numbering: about 110 GB.
FINE_MESH = {"add_meshes": [1 / 1290] * 3, "min_distance_between_added_sites": 0.0, "n_monte_carlo": 1,
             "monte_carlo_monitor_index": 0,
             "added_kinds": [{"kind": "Li", "n_added": 1, "oxidation": 1.0, "neighbor_kinds": []}]}
SITE = {"title": "one", "lattice": LATTICE, "fractional_coordinates": True,
        "sites": [{"kind": "O", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": -2.0}]}
# binomial(64, 32) candidates, so a window of 2^31 - 1 of them is all taken: terabytes.
WIDE_WINDOW = {"ready": ready([recipe(64, 32)]),
               "options": {"local_enumeration_limit": 2**31 - 1, "enumeration_save_memory": True}}
# A 100 kB kind on each of a million supercell sites: 100 GB.
LONG_KIND = ready([], kind="K" * 100_000, expansion=(100, 100, 100))
# Six recipes of 560 candidates each: every window candidate has 560^5 combinations.
SIX_RECIPES = ready([recipe(16, 3), recipe(16, 3, "O")] * 3)

CEILINGS = "(physical memory|the address-space limit|the memory cgroup's limit)"
ONE_CANDIDATE = r"random_pickup=2147483647 \(one candidate\)"

CASES = [
    pytest.param(lambda: _zelpy.analyze_search_space(ready([HUGE_POOL])), ONE_CANDIDATE,
                 id="search-space"),
    pytest.param(lambda: _zelpy.decode_candidate_assignment(HUGE_POOL, 1), ONE_CANDIDATE,
                 id="decode"),
    pytest.param(lambda: _zelpy.decode_candidate_assignment_ld(HUGE_POOL, 1.0), ONE_CANDIDATE,
                 id="decode-ld"),
    pytest.param(lambda: _zelpy.solve({"ready": ready([HUGE_POOL])}), ONE_CANDIDATE, id="solve"),
    pytest.param(lambda: _zelpy.run_add_sites_monte_carlo(SITE, FINE_MESH),
                 r"AddMeshes \(2146689000 mesh points\)", id="add-sites-mesh"),
    pytest.param(lambda: _zelpy.solve(WIDE_WINDOW),
                 r"a window of 2147483647 candidates \(local_enumeration_limit=2147483647\)", id="window"),
    pytest.param(lambda: _zelpy.solve({"ready": LONG_KIND}),
                 r"supercell_expansion=\(100, 100, 100\) with 2 atoms \(2000000 sites\)", id="long-kind"),
    pytest.param(lambda: _zelpy.compute_swap_loop(ready([], expansion=(60, 60, 60))),
                 r"the energy cache of 432000 sites \(pair matrix\)", id="energy-cache"),
    pytest.param(lambda: _zelpy.compute_add_ions(LATTICE, [], [IDENTITY], 2**31 - 1), "n_to_add=2147483647",
                 id="added-ions"),
    pytest.param(lambda: _zelpy.solve({"ready": SIX_RECIPES}),
                 r"the entries of the walk \(1762341683200000 configurations\) kept without enumeration_save_memory",
                 id="entries"),
    # A time budget decides the walk's length: its windows are checked one by one.
    pytest.param(lambda: _zelpy.solve({"ready": SIX_RECIPES, "options": {"running_index_delta": -3600}}),
                 "the entries of a window kept without enumeration_save_memory", id="entries-of-a-window"),
]


@pytest.mark.parametrize("call, named", CASES)
def test_refused_at_once_naming_the_input(call, named):
    started = time.monotonic()
    refusal = "^" + named + ": needs about .* bytes, more than the .* bytes of " + CEILINGS + "$"
    with pytest.raises(MemoryError, match=refusal):
        call()
    # Refused before the work: a few milliseconds, not the minutes it took;
    # the bound holds on a loaded two-core machine.
    assert time.monotonic() - started < 10.0


# A pair matrix of 8192 sites, about 1.07 GB: within the machine, beyond an
# address-space limit of 768 MiB, as `ulimit -v` sets one.
UNDER_A_LIMIT = textwrap.dedent("""
    import resource, sys
    import _zelpy
    resource.setrlimit(resource.RLIMIT_AS, (768 << 20, resource.RLIM_INFINITY))
    ready = {"lattice": {"a": [4.2, 0, 0], "b": [0, 4.2, 0], "c": [0, 0, 4.2]}, "supercell_expansion": [16, 16, 16],
             "rg_find_factor": 1, "chop_level": 8.0, "output_prefix": "limits",
             "atoms": [{"kind": "Mg", "oxidation": 2.0, "x": 0.0, "y": 0.0, "z": 0.0},
                       {"kind": "O", "oxidation": -2.0, "x": 0.5, "y": 0.5, "z": 0.5}], "recipes": []}
    try:
        _zelpy.compute_swap_loop(ready)
    except MemoryError as error:
        print(error)
""")


def test_an_address_space_limit_is_the_ceiling():
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical < 2 << 30:
        pytest.skip("the request must fit in physical memory")
    done = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("the energy cache of 8192 sites (pair matrix): needs about 1.07e+09 bytes, "
                                   "more than the 8.05e+08 bytes of the address-space limit")


# Under an address-space limit, as `ulimit -v` sets one, each call below
# would fail only after long work (the entries allocated until the allocator
# fails, or once the interpreter aborted; the energy cache's real-space sum,
# and before it the model's full sum, done before the cache's tables are
# found not to fit: 6 to 15 s at 8000 sites, far longer at 13824).
GIB = 1 << 30
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
LIMITED_CALL = textwrap.dedent("""
    import json, sys, time
    import _zelpy
    ready = json.load(open("mgo_li_f_ready.json"))
    # 12x12x12 conventional cells, 13824 sites: a pair matrix of 3.1 GB and
    # an energy cache of about 16 GB.
    large = dict(ready, supercell_expansion=[12, 12, 12],
                 recipes=[dict(r, random_pickup=6912) for r in ready["recipes"]])
    # The probes price the model's own cell: the same sites in one.
    n, edge = 24, 2.1056 * 24
    flat = dict(ready, lattice={"a": [edge, 0, 0], "b": [0, edge, 0], "c": [0, 0, edge]}, recipes=[],
                supercell_expansion=[1, 1, 1],
                atoms=[{"kind": ("Mg", "O")[(i + j + k) % 2], "oxidation": (2.0, -2.0)[(i + j + k) % 2],
                        "x": i / n, "y": j / n, "z": k / n} for i in range(n) for j in range(n) for k in range(n)])
    cation = [{"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]
    calls = {
        "window-of-128": lambda: _zelpy.solve({"ready": ready, "options": {"local_enumeration_limit": 128}}),
        "exhaust-all": lambda: _zelpy.solve({"ready": ready, "options": {"enumeration_exhaust_all": True}}),
        "default-window": lambda: len(_zelpy.solve({"ready": ready})["window_evaluation"]["entries"]),
        "solve": lambda: _zelpy.solve({"ready": large}),
        "solve-without-recipes": lambda: _zelpy.solve({"ready": dict(large, recipes=[])}),
        "run": lambda: _zelpy.run(json.loads(sys.argv[2])),
        "compute_swap_loop": lambda: _zelpy.compute_swap_loop(large),
        "compute_generalized_swap_loop": lambda: _zelpy.compute_generalized_swap_loop(large, {"site_groups": cation}),
        "probe_swap_real_delta": lambda: _zelpy.probe_swap_real_delta(flat, 0, 1),
        "probe_site_update_delta": lambda: _zelpy.probe_site_update_delta(flat, [0], [1.0]),
    }
    started = time.monotonic()
    try:
        outcome = {"answer": calls[sys.argv[1]]()}
    except MemoryError as error:
        outcome = {"refused": str(error)}
    outcome["seconds"] = time.monotonic() - started
    print(json.dumps(outcome))
""")


def call_under_address_space_limit(name, limit, argument="{}"):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical < 2 * limit:
        pytest.skip("the limit must be the smallest bound, well below physical memory")
    done = subprocess.run([sys.executable, "-c", LIMITED_CALL, name, argument], cwd=EXAMPLES, capture_output=True,
                          text=True, timeout=300,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ENTRIES = r"^the entries of the walk \(%d configurations\) kept without enumeration_save_memory: needs about "
# The pair matrix fits in 4 GiB, the whole cache does not.
CACHE = r"^the energy cache of 13824 sites and \d+ reciprocal vectors \(rg_find_factor=\d+\): needs about "


@pytest.mark.parametrize("name, limit, refusal", [
    # 128 of the 560 primary candidates times 560: about 1.6 GB of entries
    # (an entry costs about 23 kB with its result dictionary).
    ("window-of-128", GIB, ENTRIES % 71680),
    # Every window of 32 fits; the 313600 entries of the whole walk do not.
    ("exhaust-all", GIB, ENTRIES % 313600),
    ("solve", 4 * GIB, CACHE),
    ("solve-without-recipes", 4 * GIB, CACHE),  # the swap stage's cache
    ("run", 4 * GIB, CACHE),
    ("compute_swap_loop", 4 * GIB, CACHE),
    ("compute_generalized_swap_loop", 4 * GIB, CACHE),
    ("probe_swap_real_delta", 4 * GIB, CACHE),
    ("probe_site_update_delta", 4 * GIB, CACHE),
])
def test_work_that_cannot_fit_under_the_limit_is_refused_before_it_starts(name, limit, refusal, large_run_input):
    outcome = call_under_address_space_limit(name, limit, json.dumps(large_run_input))
    assert "refused" in outcome, outcome
    assert re.match(refusal, outcome["refused"]), outcome["refused"]
    assert outcome["refused"].endswith(f"more than the {limit:.3g} bytes of the address-space limit")
    # Before the work: milliseconds; the bound holds on a loaded two-core machine.
    assert outcome["seconds"] < 5.0


def test_a_window_that_fits_under_the_limit_is_walked():
    # The default window's 17920 entries, about 0.4 GB, fit in 1 GiB.
    assert call_under_address_space_limit("default-window", GIB)["answer"] == 17920


@pytest.fixture
def large_run_input():
    entries = (("Mg", 5616), ("Li", 1296), ("O", 5616), ("F", 1296))
    return {"guide": rocksalt_guide_input(n_target_sites=13824, entries=entries)}
