"""A chop level that is not finite admits no distance (NaN) or every distance
(infinity): each reader refuses it, naming its key, argument or file line."""

import math

import pytest

import _zelpy
from reader_errors import raises_at

ATOMS = [("Mg", 2.0, (0, 0, 0)), ("O", -2.0, (0.5, 0.5, 0.5))]
LATTICE = {"a": [4, 0, 0], "b": [0, 4, 0], "c": [0, 0, 4]}
READY = {"lattice": LATTICE, "supercell_expansion": [1, 1, 1], "rg_find_factor": 1, "chop_level": 8.0,
         "output_prefix": "p", "recipes": [],
         "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]} for k, q, p in ATOMS]}
GUIDE = {"structure": {"title": "t", "lattice": LATTICE, "fractional_coordinates": True,
                       "sites": [{"kind": k, "x": p[0], "y": p[1], "z": p[2]} for k, _, p in ATOMS]},
         "composition": {"n_target_sites": 2, "entries": [{"kind": "Mg", "count": 1}, {"kind": "O", "count": 1}]},
         "charges": {"values": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "O", "oxidation": -2.0}]},
         "recipes": [], "supercell_expansion": [1, 1, 1]}
GROUPS = {"site_groups": [{"name": "g", "source_kind": "Mg", "allowed": ["Mg"]}]}
HOST = {"title": "t", "lattice": LATTICE, "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}]}
SPEC = {"add_meshes": [0.5, 0.5, 0.5], "min_distance_between_added_sites": 1.0, "n_monte_carlo": 1,
        "monte_carlo_monitor_index": 1, "added_kinds": []}

# (entry point called with the level, where the message says it was)
READERS = [
    pytest.param(lambda c: _zelpy.guide(dict(GUIDE, options={"chop_level": c})), "options.chop_level", id="guide"),
    pytest.param(lambda c: _zelpy.run({"guide": dict(GUIDE, options={"chop_level": c})}), "guide.options.chop_level",
                 id="run"),
    pytest.param(lambda c: _zelpy.probe_swap_real_delta(READY, 0, 0, chop_level=c), "chop_level", id="probe-swap"),
    pytest.param(lambda c: _zelpy.probe_site_update_delta(READY, [0], [1.0], chop_level=c), "chop_level",
                 id="probe-update"),
    pytest.param(lambda c: _zelpy.compute_swap_loop(READY, {"chop_level": c}), "options.chop_level", id="swap-loop"),
    pytest.param(lambda c: _zelpy.compute_generalized_swap_loop(READY, dict(GROUPS, chop_level=c)),
                 "options.chop_level", id="generalized-swap-loop"),
    pytest.param(lambda c: _zelpy.run_add_sites_monte_carlo(HOST, SPEC, {"chop_level": c}), "options.chop_level",
                 id="monte-carlo"),
]


@pytest.mark.parametrize("level, text", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("call, at", READERS)
def test_non_finite_chop_level_is_refused(call, at, level, text):
    with raises_at(RuntimeError, f"^Chop level is not a finite number: {text}$", at):
        call(level)

