import re

import pytest

import _zelpy
from conftest import ready_model, CHARGES, pool_options, STRUCTURE, spec
from reader_errors import raises_at

# Tracked energies are cached totals plus 80-bit deltas, and the reference
# sums below see coordinates rounded to doubles: they differ from a fresh
# full Ewald sum by rounding near 1e-13 eV, while one exchange or one added
# ion moves the energy by far more than 1e-3 eV.
ENERGY_TOL = 1e-9

SWAP_RESULT_KEYS = ["best_structure", "initial_energy", "best_energy", "starts_evaluated", "accepted_moves",
                    "stopped_by_no_improvement", "group_by_site", "cache_stats", "starts", "accepted", "log"]
CACHE_KEYS = ["full_evaluations", "diff_evaluations", "real_cache_evaluations", "real_incremental_updates",
              "point_cache_evaluations", "point_incremental_updates", "recip_cache_evaluations",
              "recip_state_rebuilds", "recip_incremental_updates", "recip_fallback_evaluations",
              "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms"]
START_KEYS = ["start_index", "initial_energy", "final_energy", "accepted_moves"]
MOVE_KEYS = ["start_index", "step", "site_a", "site_b", "group_a", "group_b", "kind_a_before", "kind_b_before",
             "denrg", "energy_after"]
MC_RESULT_KEYS = ["success", "best_structure", "best_energy", "accepted_trials", "attempted_trials", "log"]
CAST = "^Unable to cast Python instance of type"


def full_ewald(structure, rg=1):
    """Full Ewald total of a structure's sites, from a solve of a model without
    recipes (its single configuration is reported as the best)."""
    plain = {"lattice": structure["lattice"], "supercell_expansion": [1, 1, 1], "rg_find_factor": rg,
             "chop_level": 8.0, "output_prefix": "plain", "recipes": [],
             "atoms": [{k: s[k] for k in ("kind", "oxidation", "x", "y", "z")} for s in structure["sites"]]}
    return _zelpy.solve({"ready": plain, "options": {"swap_loop_enabled": False}})["best"]["energy"]


def test_generalized_swap_result_and_moves_against_full_ewald():
    result = _zelpy.compute_generalized_swap_loop(ready_model(), pool_options(number_starts=1))
    assert list(result) == SWAP_RESULT_KEYS
    assert list(result["cache_stats"]) == CACHE_KEYS
    assert result["group_by_site"] == (["cat"] * 4 + ["an"] * 4) * 2
    best = result["best_structure"]
    assert list(best) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert best["title"] == "MgO::canonical"
    assert [list(start) for start in result["starts"]] == [START_KEYS]
    moves = result["accepted"]
    assert moves and all(list(move) == MOVE_KEYS for move in moves)

    # Replay from the canonical occupation, which a run without steps keeps.
    canonical = _zelpy.compute_generalized_swap_loop(ready_model(), pool_options(number_starts=1, max_steps_per_start=0))
    sites = [dict(s) for s in canonical["best_structure"]["sites"]]
    lattice = best["lattice"]
    assert result["initial_energy"] == pytest.approx(full_ewald({"lattice": lattice, "sites": sites}),
                                                     abs=ENERGY_TOL)
    tracked = result["starts"][0]["initial_energy"]
    for step, move in enumerate(moves, start=1):
        a, b = move["site_a"], move["site_b"]
        assert (move["start_index"], move["step"]) == (0, step)
        assert a < b and move["group_a"] == move["group_b"]
        assert (move["kind_a_before"], move["kind_b_before"]) == (sites[a]["kind"], sites[b]["kind"])
        sites[a]["kind"], sites[b]["kind"] = sites[b]["kind"], sites[a]["kind"]
        for s in (a, b):
            sites[s]["oxidation"] = CHARGES[sites[s]["kind"]]
        assert move["denrg"] < -1e-12
        assert move["energy_after"] == pytest.approx(tracked + move["denrg"], abs=ENERGY_TOL)
        tracked = move["energy_after"]
        assert full_ewald({"lattice": lattice, "sites": sites}) == pytest.approx(tracked, abs=ENERGY_TOL)
    assert [(s["kind"], s["oxidation"]) for s in best["sites"]] == [(s["kind"], s["oxidation"]) for s in sites]
    assert result["best_energy"] == result["starts"][0]["final_energy"]
    assert result["best_energy"] == pytest.approx(full_ewald(best), abs=ENERGY_TOL)
    assert (result["starts_evaluated"], result["accepted_moves"]) == (1, len(moves))
    assert result["stopped_by_no_improvement"] is False
    assert re.fullmatch(r"\[GENERALIZED_SWAP\] best start=0 energy=\S+ accepted_moves=\d+", result["log"][0])


def test_generalized_swap_defaults_ignore_the_ready_model_settings():
    options = pool_options(number_starts=3, max_steps_per_start=2)
    by_default = _zelpy.compute_generalized_swap_loop(ready_model(rg=3, chop=4.0), options)
    explicit = _zelpy.compute_generalized_swap_loop(
        ready_model(), dict(options, rg_find_factor=1, chop_level=8.0, seed=0, improvement_tol=1e-12,
                            time_budget_sec=0, start_index_offset=0, start_index_stride=1,
                            random_shuffle_steps=256))
    assert by_default == explicit
    assert [s["start_index"] for s in by_default["starts"]] == [0, 1, 2]
    # Equal seeds repeat every start; True reads as the seed 1.
    assert _zelpy.compute_generalized_swap_loop(ready_model(), dict(options, seed=True)) == \
        _zelpy.compute_generalized_swap_loop(ready_model(), dict(options, seed=1))
    reseeded = _zelpy.compute_generalized_swap_loop(ready_model(), dict(options, seed=99))
    assert reseeded["starts"][0] == by_default["starts"][0]


def test_generalized_swap_without_starts_reports_infinity():
    result = _zelpy.compute_generalized_swap_loop(ready_model(), pool_options(number_starts=2,
                                                                              start_index_offset=5))
    assert result["best_energy"] == float("inf")
    assert (result["starts_evaluated"], result["starts"], result["accepted"], result["log"]) == (0, [], [], [])
    assert result["stopped_by_no_improvement"] is True


def test_generalized_swap_time_budget_spent_before_the_first_start():
    # Building the context and the initial Ewald sum take far longer than 1 ns.
    result = _zelpy.compute_generalized_swap_loop(ready_model(), pool_options(time_budget_sec=1e-9))
    assert result["log"] == ["[GENERALIZED_SWAP] time budget exhausted before next start"]
    assert result["starts_evaluated"] == 0 and result["best_energy"] == float("inf")


def rule(**keys):
    return dict({"name": "cat", "source_kind": "Mg", "allowed": ["Mg", "Li"]}, **keys)


# (options, expected exception, message pattern, where the value was: None for the loop's own checks)
@pytest.mark.parametrize("options, error, match, where", [
    ({}, RuntimeError, "^compute_generalized_swap_loop: site_groups must not be empty$", None),
    ({"site_groups": [{"name": "cat", "source_kind": "Mg"}]}, KeyError, "allowed", "options.site_groups[0].allowed"),
    ({"site_groups": [{"source_kind": "Mg", "allowed": []}]}, RuntimeError, "^Missing required key: name$",
     "options.site_groups[0].name"),
    ({"site_groups": [rule(), {"name": "cat", "allowed": []}]}, RuntimeError, "^Missing required key: source_kind$",
     "options.site_groups[1].source_kind"),
    ({"site_groups": [rule(allowed=["Mg", 3])]}, RuntimeError, CAST, "options.site_groups[0].allowed[1]"),
    ({"site_groups": [rule(site_indices=[0, -1])]}, RuntimeError, CAST, "options.site_groups[0].site_indices[1]"),
    ({"site_groups": [rule(site_indices=[16])]}, RuntimeError,
     r"^compute_generalized_swap_loop: site_indices out of range for `cat`: 16 \(n_sites=16\)$", None),
    ({"site_groups": [rule(), rule(name="other")]}, RuntimeError,
     "^compute_generalized_swap_loop: duplicate source_kind `Mg` requires explicit site_indices", None),
    ({"site_groups": 5}, TypeError, "not iterable", "options.site_groups"),
    ({"site_groups": [rule()], "seed": -1}, RuntimeError, CAST, "options.seed"),
    ({"site_groups": [rule()], "seed": 2**32}, RuntimeError, CAST, "options.seed"),
    ({"site_groups": [rule()], "seed": 1.0}, RuntimeError, CAST, "options.seed"),
    ({"site_groups": [rule()], "number_starts": 2.5}, RuntimeError, CAST, "options.number_starts"),
    ({"site_groups": [rule()], "element_charges": [{"kind": "Li"}]}, RuntimeError,
     "^Missing required key: oxidation$", "options.element_charges[0].oxidation"),
    ({"site_groups": [rule()], "element_charges": [{"kind": "Li", "oxidation": float("nan")}]}, RuntimeError,
     "^Charge is not a finite number: nan$", "options.element_charges[0].oxidation"),
    ({"site_groups": [rule()], "site_charges": [{"kind": "Li", "oxidation": 1.0}]}, RuntimeError,
     "^Missing required key: site_group$", "options.site_charges[0].site_group"),
    ({"site_groups": [rule()], "site_charges": [{"kind": "Li", "site_group": "cat", "oxidation": float("inf")}]},
     RuntimeError, "^Charge is not a finite number: inf$", "options.site_charges[0].oxidation"),
])
def test_generalized_swap_option_errors(options, error, match, where):
    with raises_at(error, match, where):
        _zelpy.compute_generalized_swap_loop(ready_model(), options)


def test_generalized_swap_reads_iterables_and_group_charges():
    options = pool_options(number_starts=1, max_steps_per_start=1)
    options["site_groups"] = tuple(dict(g, site_indices=(i * 4,)) for i, g in enumerate(options["site_groups"]))
    # Li takes +1.5 on the cation group only; the element table says +3.
    options["site_charges"] = ({"kind": "Li", "site_group": "cat", "oxidation": 1.5},)
    result = _zelpy.compute_generalized_swap_loop(ready_model(), options)
    li = [s["oxidation"] for s in result["best_structure"]["sites"] if s["kind"] == "Li"]
    assert li == [1.5, 1.5]
    assert result["group_by_site"] == (["cat"] * 4 + ["an"] * 4) * 2


SOLVER_TEXT = """# two Li near the O
NAddKind 1
AddMeshes 0.25 0.25 0.25
MinDistanceBetweenAddedSites 2.5
NMonteCarlo 4
MonteCarloMonitorIndex 2
Li 2 1.0 O 0.0 1.4 2.0
"""


def test_monte_carlo_result_and_best_energy():
    result = _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(), {"random_seed": 3})
    assert list(result) == MC_RESULT_KEYS
    assert result["success"] is True
    assert (result["accepted_trials"], result["attempted_trials"]) == (4, 4)
    best = result["best_structure"]
    assert [s["kind"] for s in best["sites"]] == ["Mg", "O", "O", "O", "Li", "Li"]
    assert result["best_energy"] == pytest.approx(full_ewald(best), abs=ENERGY_TOL)
    assert [line.split(" best_energy=")[0] for line in result["log"]] == ["trial=1 accepted=1",
                                                                          "trial=2 accepted=2",
                                                                          "trial=4 accepted=4"]
    assert float(result["log"][-1].split("=")[-1]) == pytest.approx(result["best_energy"], rel=1e-5)
    assert _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(), {"random_seed": 3}) == result


@pytest.mark.skipif(not hasattr(_zelpy, "parse_add_sites_monte_carlo_spec"), reason="spec reader not registered")
def test_monte_carlo_takes_the_spec_reader_dictionary(tmp_path):
    path = tmp_path / "solver.txt"
    path.write_text(SOLVER_TEXT)
    read = _zelpy.parse_add_sites_monte_carlo_spec(str(path))
    for seed in (0, 5):
        assert _zelpy.run_add_sites_monte_carlo(STRUCTURE, read, {"random_seed": seed}) == \
            _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(), {"random_seed": seed})


def test_monte_carlo_early_return_and_failure():
    early = _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(n_monte_carlo=0, add_meshes=[0, 0, 0]))
    assert early["success"] is True and early["best_energy"] == 0.0 and early["log"] == []
    assert (early["accepted_trials"], early["attempted_trials"]) == (0, 0)
    assert early["best_structure"] == _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(added_kinds=[]))[
        "best_structure"]
    assert [s["kind"] for s in early["best_structure"]["sites"]] == ["Mg", "O", "O", "O"]
    # Nothing is priced, so what only pricing refuses (two atoms on one site,
    # a coordinate that is no number) comes back as given.
    piled = {**STRUCTURE, "sites": STRUCTURE["sites"] + [dict(STRUCTURE["sites"][1], kind="F", x=-0.5),
                                                         dict(STRUCTURE["sites"][2], y=NAN)]}
    for unpriced in (spec(n_monte_carlo=0), spec(added_kinds=[])):
        returned = _zelpy.run_add_sites_monte_carlo(piled, unpriced)
        assert returned["success"] is True and returned["attempted_trials"] == 0
        assert [(s["kind"], s["x"]) for s in returned["best_structure"]["sites"]] == [
            (s["kind"], s["x"]) for s in piled["sites"]]

    far = spec(n_monte_carlo=-3, added_kinds=[{"kind": "Li", "n_added": 1, "oxidation": 1.0,
                                               "neighbor_kinds": [{"kind": "F", "doxidation": 0.0,
                                                                   "dist_min": 0.0, "dist_max": 20000.0}]}])
    failed = _zelpy.run_add_sites_monte_carlo(STRUCTURE, far)
    assert failed["success"] is False and failed["best_energy"] == 1e18
    assert (failed["accepted_trials"], failed["attempted_trials"]) == (0, 3)
    assert failed["log"][-1] == "no_feasible_added_site_configuration"


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


def kind_with(**keys):
    return dict(spec()["added_kinds"][0], **keys)


NAN = float("nan")


# (arguments, expected exception, message pattern, where the value was: None for the Monte Carlo's own checks)
@pytest.mark.parametrize("structure, spec_dict, options, error, match, where", [
    (STRUCTURE, without(spec(), "add_meshes"), {}, KeyError, "add_meshes", "spec.add_meshes"),
    (STRUCTURE, without(spec(), "n_monte_carlo"), {}, RuntimeError, "^Missing required key: n_monte_carlo$",
     "spec.n_monte_carlo"),
    (STRUCTURE, without(spec(), "added_kinds"), {}, KeyError, "added_kinds", "spec.added_kinds"),
    (STRUCTURE, spec(added_kinds=[without(kind_with(), "neighbor_kinds")]), {}, KeyError, "neighbor_kinds",
     "spec.added_kinds[0].neighbor_kinds"),
    (STRUCTURE, spec(added_kinds=[kind_with(neighbor_kinds=[{"kind": "O", "doxidation": 0.0, "dist_min": 1.0}])]),
     {}, RuntimeError, "^Missing required key: dist_max$", "spec.added_kinds[0].neighbor_kinds[0].dist_max"),
    (STRUCTURE, spec(added_kinds=[kind_with(), without(kind_with(), "n_added")]), {}, RuntimeError,
     "^Missing required key: n_added$", "spec.added_kinds[1].n_added"),
    (STRUCTURE, spec(added_kinds=[kind_with(oxidation=NAN)]), {}, RuntimeError,
     "^Charge is not a finite number: nan$", "spec.added_kinds[0].oxidation"),
    (STRUCTURE, spec(added_kinds=[kind_with(neighbor_kinds=[{"kind": "O", "doxidation": -float("inf"),
                                                             "dist_min": 1.0, "dist_max": 2.0}])]),
     {}, RuntimeError, "^Charge is not a finite number: -inf$", "spec.added_kinds[0].neighbor_kinds[0].doxidation"),
    (STRUCTURE, spec(min_distance_between_added_sites=NAN), {}, RuntimeError,
     "^Minimum distance is not a finite number: nan$", "spec.min_distance_between_added_sites"),
    (STRUCTURE, spec(min_distance_between_added_sites=float("inf")), {}, RuntimeError,
     "^Minimum distance is not a finite number: inf$", "spec.min_distance_between_added_sites"),
    (STRUCTURE, spec(add_meshes=[0.5, 1.5, 0.5]), {}, RuntimeError, r"^AddMeshes values must be in \(0, 1\]$", None),
    (STRUCTURE, spec(add_meshes=[0.5, 0.5]), {}, RuntimeError, "^Expected length-3 sequence$", "spec.add_meshes"),
    (STRUCTURE, spec(), {"random_seed": -1}, RuntimeError, CAST, "options.random_seed"),
    (STRUCTURE, spec(), {"random_seed": 0.5}, RuntimeError, CAST, "options.random_seed"),
    (without(STRUCTURE, "title"), spec(), {}, RuntimeError, "^Missing required key: title$", "structure.title"),
    ({**STRUCTURE, "sites": [{"kind": "Mg", "x": 0, "y": 0, "z": 0, "oxidation": NAN}]}, spec(), {}, RuntimeError,
     "^Charge is not a finite number: nan$", "structure.sites[0].oxidation"),
    # what the energy cannot price: the ready-model reader's checks
    ({**STRUCTURE, "sites": STRUCTURE["sites"][:1] + [dict(STRUCTURE["sites"][1], y=NAN)]}, spec(), {}, RuntimeError,
     "^Coordinate is not a finite number: nan$", "structure.sites[1].y"),
    ({**STRUCTURE, "lattice": dict(STRUCTURE["lattice"], c=[0, 0, float("inf")])}, spec(), {}, RuntimeError,
     "^Lattice number is not a finite number: inf$", "structure.lattice.c[2]"),
    ({**STRUCTURE, "sites": STRUCTURE["sites"] + [dict(STRUCTURE["sites"][2], kind="F", x=1.0)]}, spec(), {},
     RuntimeError, r"^sites 2 \(O at 0, 0.5, 0\) and 4 \(F at 1, 0.5, 0\) lie on one site", "structure.sites"),
])
def test_monte_carlo_argument_errors(structure, spec_dict, options, error, match, where):
    with raises_at(error, match, where):
        _zelpy.run_add_sites_monte_carlo(structure, spec_dict, options)


@pytest.mark.parametrize("name, args", [
    ("run_add_sites_monte_carlo", (STRUCTURE, [("n_monte_carlo", 0)])),
    ("run_add_sites_monte_carlo", (STRUCTURE, spec(), None)),
    ("compute_generalized_swap_loop", (ready_model(), [])),
])
def test_non_dict_arguments_are_refused(name, args):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(_zelpy, name)(*args)
