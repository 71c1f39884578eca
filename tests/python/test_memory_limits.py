"""Inputs whose one number asks for more memory than any machine running the
tests holds: each is refused at once with MemoryError naming that input."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import _zelpy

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
                 "the entries of a window kept without enumeration_save_memory", id="entries"),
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
