"""Lattices whose Ewald sum cannot be set up: every entry point that sums
refuses them with a RuntimeError naming the lattice, quickly, instead of
crashing, spinning or exhausting memory."""

import json
import subprocess
import sys

import pytest

# Each child runs every entry point on one lattice; a crash or a hang then
# fails this test instead of the whole session.
CHILD = r"""
import json, sys
import _zelpy

lattice, rg = json.loads(sys.argv[1])
# Every pair differs along b or c, so no lattice below puts two atoms on one site.
atoms = [("Mg", 2.0, (0, 0, 0)), ("Mg", 2.0, (0, 0.5, 0.5)), ("O", -2.0, (0.5, 0.5, 0)), ("O", -2.0, (0.5, 0, 0.5))]
recipes = [{"from": "Mg", "oxidation": 2.0, "random_pickup": 2, "random_pickup_trial": 1,
            "modifications": [{"to": "Li", "oxidation": 1.0, "count": 1}]}]
ready = {"lattice": lattice, "supercell_expansion": [1, 1, 1], "rg_find_factor": rg, "chop_level": 8.0,
         "output_prefix": "hostile", "recipes": recipes,
         "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]} for k, q, p in atoms]}
guide_input = {
    "structure": {"title": "hostile", "lattice": lattice, "fractional_coordinates": True,
                  "sites": [{"kind": k, "x": p[0], "y": p[1], "z": p[2]} for k, _, p in atoms]},
    "composition": {"n_target_sites": 4, "entries": [{"kind": "Mg", "count": 2}, {"kind": "O", "count": 2}]},
    "charges": {"values": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "O", "oxidation": -2.0}]},
    "recipes": [], "supercell_expansion": [1, 1, 1], "options": {"fixed_rg_find_factor": rg},
}
groups = {"site_groups": [{"name": "cat", "source_kind": "Mg", "allowed": ["Mg", "Li"]}],
          "element_charges": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "Li", "oxidation": 1.0}],
          "rg_find_factor": rg, "number_starts": 1}
calls = {
    "guide": lambda: _zelpy.guide(guide_input),
    "run": lambda: _zelpy.run({"guide": guide_input}),
    "solve": lambda: _zelpy.solve({"ready": ready}),
    "probe_swap_real_delta": lambda: _zelpy.probe_swap_real_delta(ready, 0, 2),
    "probe_site_update_delta": lambda: _zelpy.probe_site_update_delta(ready, [0], [1.0]),
    "compute_swap_loop": lambda: _zelpy.compute_swap_loop(ready, {"rg_find_factor": rg}),
    "compute_generalized_swap_loop": lambda: _zelpy.compute_generalized_swap_loop(ready, groups),
}
outcome = {}
for name, call in calls.items():
    try:
        call()
        outcome[name] = ["returned", ""]
    except Exception as error:
        outcome[name] = [type(error).__name__, str(error)]
print(json.dumps(outcome))
"""

ENTRY_POINTS = ["guide", "run", "solve", "probe_swap_real_delta", "probe_site_update_delta", "compute_swap_loop",
                "compute_generalized_swap_loop"]
PREFIX = "cannot sum the Ewald energy over the lattice "

# (lattice, image factor, what the message names: lattice text, then the reason)
CASES = {
    # A long, thin axis: the image table once overflowed 64 bits and crashed.
    "long_axis_huge_factor": ({"a": [1, 0, 0], "b": [0, 0.1, 0], "c": [595781663.35071516, 0, 1]}, 2147481155,
                              "a=(1, 0, 0) b=(0, 0.1, 0) c=(595781663.351, 0, 1): its volume is too small for its edges"),
    "long_axis_factor_1": ({"a": [1, 0, 0], "b": [0, 0.1, 0], "c": [595781663.35071516, 0, 1]}, 1,
                           "its volume is too small for its edges (up to "),
    # c close to -(a + b): nearly flat, overflowed even at factor 1.
    "degenerate": ({"a": [4.2, 0, 0], "b": [0, 4.2, 0], "c": [-4.2, -4.2, 1e-9]}, 1, "too small for its edges"),
    # Once spun for minutes.
    "needle": ({"a": [1e-12, 0, 0], "b": [0, 4.2, 0], "c": [0, 0, 4.2]}, 1, "too small for its edges"),
    # Once took most of a minute and gigabytes.
    "huge_axis": ({"a": [2.0**31, 0, 0], "b": [0, 4.2, 0], "c": [0, 0, 4.2]}, 1, "too small for its edges"),
    # The refusal of a cell without volume, which the readers share: the lattice, not the sum, is named.
    "flat": ({"a": [4.2, 0, 0], "b": [0, 4.2, 0], "c": [0, 0, 0]}, 1, "c=(0, 0, 0) has zero or non-finite volume (0)"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_every_entry_point_refuses_the_lattice(name):
    lattice, rg, reason = CASES[name]
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps([lattice, rg])],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    assert list(outcome) == ENTRY_POINTS
    for entry, (kind, message) in outcome.items():
        assert (entry, kind) == (entry, "RuntimeError"), message
        start = "lattice " if "volume (" in reason else PREFIX
        assert message.startswith(start) and reason in message, (entry, message)
