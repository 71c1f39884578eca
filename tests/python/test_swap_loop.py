import pytest

import _zelpy
from conftest import ready_model
from reader_errors import raises_at

# The loop's tracked energies are cached totals plus 80-bit deltas; a fresh
# full Ewald sum of the same occupation differs by rounding near 1e-13 eV,
# while one exchange changes the energy by far more than 1e-3 eV.
ENERGY_TOL = 1e-9

RESULT_KEYS = ["final_structure", "initial_total_energy", "final_total_energy", "de_min_swap",
               "swap_count", "stopped_by_max_swap", "stopped_by_no_improvement", "cache_stats",
               "committed_swaps", "log"]
CACHE_KEYS = ["full_evaluations", "diff_evaluations", "real_cache_evaluations", "real_incremental_updates",
              "point_cache_evaluations", "point_incremental_updates", "recip_cache_evaluations",
              "recip_state_rebuilds", "recip_incremental_updates", "recip_fallback_evaluations",
              "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms"]
SWAP_KEYS = ["round", "recipe_index", "site_a_supercell_index", "site_b_supercell_index", "kind_a_before",
             "kind_b_before", "energy_after", "denrg"]
MODE_MESSAGE = "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"
SIZE_MESSAGE = ("compute_swap_loop: starting_sites size does not match the canonical supercell "
                "expansion of the input ReadyModel")


def full_ewald(structure, rg):
    """Full Ewald total of a structure's sites, from a solve of a model without
    recipes (its single configuration is reported as the best)."""
    plain = {"lattice": structure["lattice"], "supercell_expansion": [1, 1, 1], "rg_find_factor": rg,
             "chop_level": 8.0, "output_prefix": "plain", "recipes": [],
             "atoms": [{k: s[k] for k in ("kind", "oxidation", "x", "y", "z")} for s in structure["sites"]]}
    return _zelpy.solve({"ready": plain, "options": {"swap_loop_enabled": False}})["best"]["energy"]


def replay(start_sites, swaps):
    """The occupations after each committed exchange, applied in Python."""
    sites = [dict(s) for s in start_sites]
    for swap in swaps:
        a, b = swap["site_a_supercell_index"], swap["site_b_supercell_index"]
        assert (sites[a]["kind"], sites[b]["kind"]) == (swap["kind_a_before"], swap["kind_b_before"])
        for key in ("kind", "oxidation"):
            sites[a][key], sites[b][key] = sites[b][key], sites[a][key]
        yield [dict(s) for s in sites]


def far_apart_start(sites):
    """Li on the first two Mg sites, F on the last two O sites: exchanges that
    bring them together lower the energy."""
    hosts = ([("Mg", 2.0)] * 4 + [("O", -2.0)] * 4) * 2
    dopants = {0: ("Li", 1.0), 1: ("Li", 1.0), 14: ("F", -1.0), 15: ("F", -1.0)}
    start = [dict(site) for site in sites]
    for index, site in enumerate(start):
        site["kind"], site["oxidation"] = dopants.get(index, hosts[index])
    return start


def test_result_keys_and_accepted_moves_against_full_ewald():
    ready = ready_model(rg=7, chop=3.0)
    start = far_apart_start(_zelpy.compute_swap_loop(ready, {"max_swap": 1})["final_structure"]["sites"])
    # The ready model's own rg and chop are not used: the options' defaults are.
    result = _zelpy.compute_swap_loop(ready=ready, options={"starting_sites": start})
    assert list(result) == RESULT_KEYS
    final = result["final_structure"]
    assert list(final) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert final["title"] == "MgO::canonical" and final["fractional_coordinates"] is True
    assert all(list(site) == ["kind", "oxidation", "x", "y", "z"] for site in final["sites"])
    assert [(s["x"], s["y"], s["z"]) for s in final["sites"]] == [(s["x"], s["y"], s["z"]) for s in start]
    assert list(result["cache_stats"]) == CACHE_KEYS
    swaps = result["committed_swaps"]
    assert len(swaps) >= 2 and all(list(s) == SWAP_KEYS for s in swaps)
    assert {s["recipe_index"] for s in swaps} == {0, 1}
    assert result["log"][0] == "[SWAP] using caller-provided starting_sites override"
    assert result["log"][1].startswith("[SWAP] mode=1 max_swap=100 initial_total_e=")
    assert any(line.startswith("[SWAP] verify rg=1 chop=8 ") for line in result["log"])

    lattice = final["lattice"]
    assert result["initial_total_energy"] == pytest.approx(
        full_ewald({"lattice": lattice, "sites": start}, 1), abs=ENERGY_TOL)
    tracked = result["initial_total_energy"]
    states = list(replay(start, swaps))
    for swap, state in zip(swaps, states):
        assert swap["denrg"] < 0
        tracked += swap["denrg"]
        assert swap["energy_after"] == pytest.approx(tracked, abs=ENERGY_TOL)
        assert full_ewald({"lattice": lattice, "sites": state}, 1) == pytest.approx(
            swap["energy_after"], abs=ENERGY_TOL)
    assert [(s["kind"], s["oxidation"]) for s in states[-1]] == [(s["kind"], s["oxidation"]) for s in final["sites"]]
    assert result["final_total_energy"] == pytest.approx(full_ewald(final, 1), abs=ENERGY_TOL)
    assert result["de_min_swap"] == pytest.approx(
        result["final_total_energy"] - result["initial_total_energy"], abs=ENERGY_TOL)
    assert result["stopped_by_no_improvement"] is True and result["stopped_by_max_swap"] is False
    assert result["swap_count"] == max(s["round"] for s in swaps)


def test_round_limit_and_restart_from_any_iterable():
    ready = ready_model()
    start = far_apart_start(_zelpy.compute_swap_loop(ready, {"max_swap": 1})["final_structure"]["sites"])
    first = _zelpy.compute_swap_loop(ready, {"max_swap": 1, "rg_find_factor": 2, "starting_sites": start})
    assert first["swap_count"] == 1 and first["stopped_by_max_swap"] is True
    assert first["stopped_by_no_improvement"] is False
    assert "[SWAP] reached max_swap; stopping" in first["log"]
    assert {s["round"] for s in first["committed_swaps"]} == {1}

    sites = first["final_structure"]["sites"]
    rest = _zelpy.compute_swap_loop(ready, {"max_swap": 0, "rg_find_factor": 2,
                                            "starting_sites": (dict(s) for s in sites)})
    assert rest["initial_total_energy"] == pytest.approx(first["final_total_energy"], abs=ENERGY_TOL)
    assert rest["stopped_by_no_improvement"] is True
    assert rest["final_total_energy"] <= first["final_total_energy"]
    assert full_ewald(rest["final_structure"], 2) == pytest.approx(rest["final_total_energy"], abs=ENERGY_TOL)


def test_no_recipes_is_a_no_op():
    result = _zelpy.compute_swap_loop(ready_model(recipes=[]))
    assert result["log"] == ["[SWAP] canonical state has no swappable recipe pools; loop is a no-op"]
    assert (result["swap_count"], result["de_min_swap"], result["committed_swaps"]) == (0, 0.0, [])
    assert result["stopped_by_no_improvement"] is True and result["stopped_by_max_swap"] is False
    assert result["initial_total_energy"] == result["final_total_energy"]


# (options, expected exception, message pattern, where the value was: None for the loop's own checks)
@pytest.mark.parametrize("options, error, match, where", [
    ({"mode": 3}, RuntimeError, "^" + MODE_MESSAGE.replace("(", r"\(").replace(")", r"\)") + "$", None),
    ({"mode": 0}, RuntimeError, "^" + MODE_MESSAGE.replace("(", r"\(").replace(")", r"\)") + "$", None),
    ({"starting_sites": [{"kind": "Mg", "x": 0, "y": 0, "z": 0}]}, RuntimeError, "^" + SIZE_MESSAGE + "$", None),
    ({"starting_sites": [{"kind": "Mg", "y": 0, "z": 0}]}, RuntimeError, "^Missing required key: x$",
     "options.starting_sites[0].x"),
    ({"starting_sites": [{"kind": "Mg", "x": 0, "y": 0, "z": 0, "oxidation": float("nan")}]}, RuntimeError,
     "^Charge is not a finite number: nan$", "options.starting_sites[0].oxidation"),
    ({"starting_sites": 5}, TypeError, "not iterable", "options.starting_sites"),
    ({"mode": 1.0}, RuntimeError, "Unable to cast Python instance", "options.mode"),
    ({"chop_level": "8"}, RuntimeError, "Unable to cast Python instance", "options.chop_level"),
])
def test_option_errors(options, error, match, where):
    with raises_at(error, match, where):
        _zelpy.compute_swap_loop(ready_model(), options)


def test_argument_mismatch_is_a_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zelpy.compute_swap_loop(ready_model(), None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zelpy.compute_swap_loop(list(ready_model().items()))
