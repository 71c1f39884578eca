import json
import pathlib
import re

import pytest

import _zelpy
from reader_errors import raises_at

# Twelve sites in a low-symmetry cell, so that no two configurations tie:
# Li+/Al3+ on four Mg2+ sites (6 candidates), F-/N3- on four O2- sites (12
# candidates, the primary recipe, split 6/6 over two ranks).
ATOMS = [("Mg", 2.0, (0.02, 0.01, 0.0)), ("Mg", 2.0, (0.51, 0.47, 0.03)), ("Mg", 2.0, (0.49, 0.04, 0.52)),
         ("Mg", 2.0, (0.03, 0.55, 0.46)), ("O", -2.0, (0.53, 0.02, 0.05)), ("O", -2.0, (0.01, 0.49, 0.02)),
         ("O", -2.0, (0.04, 0.03, 0.51)), ("O", -2.0, (0.47, 0.52, 0.55)), ("Ca", 2.0, (0.26, 0.24, 0.27)),
         ("Ca", 2.0, (0.74, 0.77, 0.23)), ("S", -2.0, (0.76, 0.26, 0.74)), ("S", -2.0, (0.22, 0.73, 0.78))]


def recipe(label, charge, pickup, *mods):
    return {"from": label, "oxidation": charge, "random_pickup": pickup, "random_pickup_trial": 1,
            "modifications": [{"to": to, "oxidation": q, "count": n} for to, q, n in mods]}


READY = {
    "lattice": {"a": [5.6, 0.0, 0.0], "b": [0.4, 5.1, 0.0], "c": [0.2, 0.3, 5.9]},
    "supercell_expansion": [1, 1, 1], "rg_find_factor": 1, "chop_level": 8.0, "output_prefix": "MgO",
    "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]} for k, q, p in ATOMS],
    "recipes": [recipe("Mg", 2.0, 4, ("Li", 1.0, 2), ("Al", 3.0, 2)),
                recipe("O", -2.0, 4, ("F", -1.0, 1), ("N", -3.0, 1))],
}

# A rank reaches a configuration along another path of incremental updates
# than a single rank does, so the same energy differs by 80-bit rounding of a
# few hundred terms (near 1e-13 eV); sums of 72 such energies by less than
# 1e-10 eV. Distinct configurations differ by far more than 1e-3 eV.
ENERGY_TOL = 1e-9

SCALAR_KEYS = ["rank", "world_size", "primary_recipe_index", "processed_chunks", "processed_candidates",
               "initial_offset", "next_offset", "has_more", "exhaust_all", "has_samples", "local_e_min",
               "local_e_max", "local_best_candidate_index", "local_worst_candidate_index", "local_de_min_swap",
               "local_swap_count", "local_best_structure_present", "local_worst_structure_present",
               "local_energy_table", "search_fingerprint"]
GLOBAL_KEYS = ["world_size", "contributing_ranks", "missing_ranks", "total_processed_candidates", "total_processed_chunks",
               "any_has_more", "any_exhaust_all", "has_samples", "global_e_min", "global_e_max",
               "which_rank_global_e_min", "which_rank_global_e_max", "global_e_min_candidate_index",
               "global_e_max_candidate_index", "global_de_min_swap", "global_swap_count", "total_de_min_swap",
               "total_swap_count", "global_best_structure", "global_worst_structure",
               "global_best_structure_present", "global_worst_structure_present", "primary_recipe_index",
               "primary_recipe_consistent", "global_energy_table"]
GLOBAL_SCALAR_KEYS = [k for k in GLOBAL_KEYS if not k.endswith("_structure")]
ZERO_TABLE = {"count": 0, "sum_e": 0.0, "sum_e2": 0.0, "min_e": 0.0, "max_e": 0.0}
EMPTY_STRUCTURE = {"title": "", "lattice": {"a": [0.0] * 3, "b": [0.0] * 3, "c": [0.0] * 3}, "sites": [],
                   "fractional_coordinates": True}
START = {"world_size": 0, "contributing_ranks": 0, "missing_ranks": 0, "total_processed_candidates": 0, "total_processed_chunks": 0,
         "any_has_more": False, "any_exhaust_all": False, "has_samples": False, "global_e_min": 0.0,
         "global_e_max": 0.0, "which_rank_global_e_min": -1, "which_rank_global_e_max": -1,
         "global_e_min_candidate_index": 0, "global_e_max_candidate_index": 0, "global_de_min_swap": 0.0,
         "global_swap_count": 0, "total_de_min_swap": 0.0, "total_swap_count": 0,
         "global_best_structure": EMPTY_STRUCTURE, "global_worst_structure": EMPTY_STRUCTURE,
         "global_best_structure_present": False, "global_worst_structure_present": False,
         "primary_recipe_index": -1, "primary_recipe_consistent": True, "global_energy_table": ZERO_TABLE}


def solve_reduction(runtime):
    options = {"enumeration_exhaust_all": True, "swap_loop_enabled": False}
    return _zelpy.solve({"ready": READY, "options": options, "runtime": runtime})["local_reduction"]


@pytest.fixture(scope="module")
def single():
    return solve_reduction({})


@pytest.fixture(scope="module")
def halves():
    return [solve_reduction({"use_mpi": True, "world_size": 2, "rank": r}) for r in (0, 1)]


def scalars_only(global_summary):
    return {k: v for k, v in global_summary.items() if k in GLOBAL_SCALAR_KEYS}


def by_full_path(reductions):
    return _zelpy.combine_local_reductions(reductions)


def by_scalars_path(reductions):
    return _zelpy.combine_local_reduction_scalars([_zelpy.extract_local_reduction_scalars(r) for r in reductions])


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
@pytest.mark.parametrize("order", [(0, 1), (1, 0)], ids=["ranks-in-order", "ranks-reversed"])
def test_two_rank_solves_combine_to_the_single_rank_solve(single, halves, combine, order):
    g = combine([halves[i] for i in order])
    assert (g["world_size"], g["contributing_ranks"], g["missing_ranks"], g["has_samples"]) == (2, 2, 0, True)
    assert g["total_processed_candidates"] == single["processed_candidates"] == 72
    assert g["total_processed_chunks"] == 2
    assert (g["any_has_more"], g["any_exhaust_all"]) == (False, True)
    assert (g["primary_recipe_index"], g["primary_recipe_consistent"]) == (single["primary_recipe_index"], True)
    assert g["global_e_min"] == pytest.approx(single["local_e_min"], abs=ENERGY_TOL)
    assert g["global_e_max"] == pytest.approx(single["local_e_max"], abs=ENERGY_TOL)
    # Each rank numbers its primary candidates within the whole range.
    assert g["global_e_min_candidate_index"] == single["local_best_candidate_index"]
    assert g["global_e_max_candidate_index"] == single["local_worst_candidate_index"]
    for owner, index in (("which_rank_global_e_min", "local_best_candidate_index"),
                         ("which_rank_global_e_max", "local_worst_candidate_index")):
        assert g[owner] == (0 if single[index] <= 6 else 1)
    table, reference = g["global_energy_table"], single["local_energy_table"]
    assert table["count"] == reference["count"] == 72
    for key in ("sum_e", "min_e", "max_e"):
        assert table[key] == pytest.approx(reference[key], abs=ENERGY_TOL)
    # e^2 near 4e4 eV^2: the same relative error as the energies.
    assert table["sum_e2"] == pytest.approx(reference["sum_e2"], rel=1e-12)
    assert (g["global_best_structure_present"], g["global_worst_structure_present"]) == (True, True)
    if combine is by_full_path:
        assert g["global_best_structure"] == single["local_best_structure"]
        assert g["global_worst_structure"] == single["local_worst_structure"]


def test_scalars_path_equals_full_path_on_solve_results(halves):
    reductions = [dict(r, world_size=6) for r in halves] + [
        dict(halves[0], has_samples=False, rank=2, world_size=6), {"rank": 3, "world_size": 6},
        dict(halves[1], local_e_min=-1e9, rank=5, world_size=6)]
    full = _zelpy.combine_local_reductions(reductions)
    assert list(full) == GLOBAL_KEYS
    scalars = by_scalars_path(reductions)
    assert list(scalars) == GLOBAL_SCALAR_KEYS
    assert scalars == scalars_only(full)
    # Full summaries are accepted as scalar dictionaries: the structure keys are ignored.
    assert _zelpy.combine_local_reduction_scalars(reductions) == scalars
    assert full["which_rank_global_e_min"] == 5
    assert (full["missing_ranks"], full["any_has_more"]) == (1, False)  # rank 4 is missing, nobody has more


# A rank's work counts once, and a combination without all ranks of their
# world says it is incomplete.
@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
@pytest.mark.parametrize("picks, error", [
    pytest.param((0, 0), "rank 0 is given twice (initial_offset=0)", id="rank-twice"),
    pytest.param((0, 1, 1), "rank 1 is given twice (initial_offset=0)", id="rank-twice-among-others"),
    pytest.param((0, "rank 2"), "rank 2 is outside world_size=2", id="rank-outside"),
    pytest.param((0, "world 3"), "rank 1 names world_size=3, rank 0 names world_size=2", id="other-world"),
])
def test_a_rank_is_combined_once_within_its_world(halves, combine, picks, error):
    reductions = [halves[p] if isinstance(p, int) else
                  dict(halves[1], rank=2) if p == "rank 2" else dict(halves[1], world_size=3) for p in picks]
    name = "combine_local_reductions" if combine is by_full_path else "combine_local_reduction_scalars"
    with pytest.raises(RuntimeError, match=f"^{name}: {re.escape(error)}$"):
        combine(reductions)


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
def test_a_rank_missing_from_its_world_leaves_the_result_incomplete(halves, combine):
    """What is absent is said by missing_ranks alone: any_has_more stays the
    flag of the inputs given."""
    g = combine([halves[0]])
    assert (g["world_size"], g["missing_ranks"], g["any_has_more"]) == (1, 1, False)
    assert halves[0]["has_more"] is False


def test_the_calls_of_a_walk_combine_as_one_rank(single):
    """A rank walked in windows of 5 primary candidates: its calls together,
    and with one left out."""
    calls, offset = [], 0
    while not calls or calls[-1]["has_more"]:
        options = {"local_enumeration_limit": 5, "local_enumeration_offset": offset, "swap_loop_enabled": False}
        calls.append(_zelpy.solve({"ready": READY, "options": options})["local_reduction"])
        offset = calls[-1]["next_offset"]
    assert len(calls) == 3
    whole = _zelpy.combine_local_reductions(calls[::-1])
    assert (whole["global_energy_table"]["count"], whole["missing_ranks"], whole["any_has_more"]) == (72, 0, False)
    assert whole["global_e_min"] == pytest.approx(single["local_e_min"], abs=ENERGY_TOL)
    gap = _zelpy.combine_local_reductions([calls[0], calls[2]])
    assert (gap["missing_ranks"], gap["any_has_more"]) == (1, False)
    # Only what lies between given calls is a gap: the calls from the second on
    # are a complete continuation.
    later = _zelpy.combine_local_reductions(calls[1:])
    assert (later["missing_ranks"], later["any_has_more"]) == (0, False)


EXAMPLE_READY = json.loads((pathlib.Path(__file__).resolve().parents[2] / "examples" / "mgo_li_f_ready.json")
                           .read_text())
EXAMPLE_SPACE = 313600


def example_call(offset, runtime):
    options = {"local_enumeration_limit": 31, "local_enumeration_offset": offset, "swap_loop_enabled": False,
               "enumeration_save_memory": True}
    return _zelpy.solve({"ready": EXAMPLE_READY, "options": options, "runtime": runtime})["local_reduction"]


@pytest.fixture(scope="module")
def lock_step_rounds():
    """Three static ranks of the shipped example walked in lock step, as under
    stride agreement: every round each rank makes a call, the one whose slice
    ended (rank 2, 186 of 560 primary candidates) at its end. The driver
    combines each round and stops when nobody has more."""
    rounds, offsets = [], [0, 0, 0]
    while len(rounds) < 20:
        calls = [example_call(offsets[r], {"world_size": 3, "rank": r}) for r in range(3)]
        rounds.append(calls)
        offsets = [c["next_offset"] for c in calls]
        if not _zelpy.combine_local_reductions(calls)["any_has_more"]:
            break
    return rounds


def no_progress_retry(call):
    """What a time-budget call returns that priced nothing before its budget
    ended, resumed at its own offset: it covers no range and has more."""
    return {"rank": call["rank"], "world_size": call["world_size"], "primary_recipe_index": 0,
            "initial_offset": call["initial_offset"], "next_offset": call["initial_offset"], "has_more": True,
            "search_fingerprint": call["search_fingerprint"]}


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
@pytest.mark.parametrize("arrange", [
    pytest.param(lambda rounds: [c for calls in rounds for c in calls], id="lock-step"),
    pytest.param(lambda rounds: [c for calls in rounds for c in [no_progress_retry(calls[1])] + calls][::-1],
                 id="with-retried-budget-calls"),
    pytest.param(lambda rounds: [c for calls in rounds for c in calls] + [{"world_size": 3}], id="with-empty-dict"),
])
def test_walks_with_calls_that_cover_nothing_combine_to_the_space(lock_step_rounds, combine, arrange):
    assert len(lock_step_rounds) == 7  # 187 candidates in windows of 31
    ended = lock_step_rounds[-1][2]
    assert (ended["initial_offset"], ended["next_offset"], ended["processed_candidates"]) == (186, 186, 0)
    inputs = arrange(lock_step_rounds)
    g = combine(inputs)
    assert g["world_size"] == len(inputs)
    assert (g["missing_ranks"], g["any_has_more"]) == (0, False)
    assert g["total_processed_candidates"] == g["global_energy_table"]["count"] == EXAMPLE_SPACE


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
def test_a_whole_walk_and_an_empty_dict_combine_to_it(combine):
    r = _zelpy.solve({"ready": EXAMPLE_READY, "options": {"enumeration_exhaust_all": True, "swap_loop_enabled": False,
                                                          "enumeration_save_memory": True}})["local_reduction"]
    alone, with_empty = combine([r]), combine([r, {}])
    assert with_empty == dict(alone, world_size=2)
    assert alone["global_energy_table"]["count"] == EXAMPLE_SPACE


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
def test_calls_overlapping_with_work_are_still_refused(lock_step_rounds, combine):
    first, second = lock_step_rounds[0][0], lock_step_rounds[1][0]
    name = "combine_local_reductions" if combine is by_full_path else "combine_local_reduction_scalars"
    shifted = dict(second, initial_offset=second["initial_offset"] - 1)
    with pytest.raises(RuntimeError, match=f"^{name}: rank 0 is given calls that overlap "
                                           r"\(initial_offset=30 lies before next_offset=31 of its previous call\)$"):
        combine([first, no_progress_retry(second), shifted])


def test_static_slices_beyond_the_primary_candidates_add_nothing():
    """Twenty ranks over 12 primary candidates with the swap stage on: the
    eight without a candidate count nothing and report no structure."""
    options = {"enumeration_exhaust_all": True}
    results = [_zelpy.solve({"ready": READY, "options": options, "runtime": {"world_size": 20, "rank": r}})
               for r in range(20)]
    for rank, result in enumerate(results):
        empty = rank >= 12
        assert result["energy_table"]["count"] == (0 if empty else 6)
        assert result["local_reduction"]["has_samples"] is not empty
        assert [bool(result[k]["structure"]["sites"]) for k in ("best", "worst")] == [not empty] * 2
        assert result["best"]["energy"] <= result["worst"]["energy"] or empty
    g = _zelpy.combine_local_reductions([r["local_reduction"] for r in results])
    assert (g["global_energy_table"]["count"], g["contributing_ranks"], g["any_has_more"]) == (72, 12, False)


def test_extract_keeps_the_scalars_of_a_solve_result(halves):
    scalars = _zelpy.extract_local_reduction_scalars(halves[1])
    assert list(scalars) == SCALAR_KEYS
    assert scalars == {k: halves[1][k] for k in SCALAR_KEYS}


def test_empty_inputs_give_start_values():
    assert _zelpy.combine_local_reductions([]) == START
    assert _zelpy.combine_local_reduction_scalars([]) == scalars_only(START)


def test_empty_dicts_count_as_ranks_without_samples():
    assert _zelpy.combine_local_reductions([{}]) == dict(START, world_size=1)
    assert _zelpy.combine_local_reductions([{"world_size": 2}, {"rank": 1, "world_size": 2}]) == dict(START,
                                                                                                     world_size=2)
    assert _zelpy.extract_local_reduction_scalars({}) == {
        "rank": 0, "world_size": 1, "primary_recipe_index": -1, "processed_chunks": 0, "processed_candidates": 0,
        "initial_offset": 0, "next_offset": 0, "has_more": False, "exhaust_all": False, "has_samples": False,
        "local_e_min": 0.0, "local_e_max": 0.0, "local_best_candidate_index": 0, "local_worst_candidate_index": 0,
        "local_de_min_swap": 0.0, "local_swap_count": 0, "local_best_structure_present": False,
        "local_worst_structure_present": False, "local_energy_table": ZERO_TABLE, "search_fingerprint": 0}


def structure(title):
    return {"title": title, "lattice": {"a": [3.0, 0.0, 0.0], "b": [0.0, 3.0, 0.0], "c": [0.0, 0.0, 3.0]},
            "sites": [{"kind": "O", "x": 0.5, "y": 0.0, "z": 0.0, "oxidation": -2.0}],
            "fractional_coordinates": True}


def sampled(rank, e_min, e_max, **more):
    return {"rank": rank, "world_size": 4, "has_samples": True, "primary_recipe_index": 0, "local_e_min": e_min,
            "local_e_max": e_max, "local_best_candidate_index": 10 + rank, "local_worst_candidate_index": 20 + rank,
            "local_best_structure": structure(f"best {rank}"), "local_worst_structure": structure(f"worst {rank}"),
            "local_best_structure_present": True, "local_worst_structure_present": True, **more}


def test_equal_extremes_stay_with_the_earlier_item():
    g = _zelpy.combine_local_reductions([sampled(3, -2.0, 2.0), sampled(0, -2.0, 2.0)])
    assert (g["which_rank_global_e_min"], g["which_rank_global_e_max"]) == (3, 3)
    assert (g["global_e_min_candidate_index"], g["global_e_max_candidate_index"]) == (13, 23)
    assert (g["global_best_structure"]["title"], g["global_worst_structure"]["title"]) == ("best 3", "worst 3")


@pytest.mark.parametrize("item, present, title", [
    pytest.param({"local_best_structure": None}, True, "", id="none-as-missing"),
    pytest.param({"local_best_structure_present": False}, False, "", id="structure-without-flag"),
    pytest.param({"local_best_structure": None, "local_best_structure_present": True}, True, "",
                 id="flag-without-structure"),
    pytest.param({"local_best_structure": list(structure("pairs").items())}, True, "pairs", id="pairs-as-dict"),
])
def test_best_structure_follows_its_flag(item, present, title):
    g = _zelpy.combine_local_reductions([sampled(0, -1.0, 1.0), sampled(1, -5.0, 1.0, **item)])
    assert g["which_rank_global_e_min"] == 1
    assert g["global_best_structure_present"] is present
    assert g["global_best_structure"]["title"] == title
    if not title:
        assert g["global_best_structure"] == EMPTY_STRUCTURE


def test_counts_are_summed_as_unsigned_64_bit():
    items = [{"processed_candidates": 2**63, "processed_chunks": -3, "world_size": 3},
             {"processed_candidates": 2**63 - 1, "rank": 1, "world_size": 3},
             {"processed_chunks": 4, "rank": 2, "world_size": 3}]
    g = _zelpy.combine_local_reductions(items)
    assert g["total_processed_candidates"] == 2**64 - 1
    assert g["total_processed_chunks"] == 1  # a negative chunk count lowers the sum


def table(count):
    return {"count": count, "sum_e": 0.0, "sum_e2": 0.0, "min_e": 0.0, "max_e": 0.0}


def name_of(combine):
    return "combine_local_reductions" if combine is by_full_path else "combine_local_reduction_scalars"


# Two ranks' values of one field whose sum does not fit: refused, naming the
# field, instead of wrapping into a count that passes for a whole walk.
@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
@pytest.mark.parametrize("key, values, message", [
    pytest.param("local_energy_table", (table(2**63), table(2**63)), "the sum of local_energy_table.count does not "
                 f"fit in an unsigned 64-bit count: rank 1 adds {2**63} to {2**63}", id="energies-2^63-twice"),
    pytest.param("local_energy_table", (table(2**64 - 1), table(156800)), "the sum of local_energy_table.count does "
                 f"not fit in an unsigned 64-bit count: rank 1 adds 156800 to {2**64 - 1}", id="energies-past-2^64"),
    pytest.param("processed_candidates", (2**64 - 1, 2), "the sum of processed_candidates does not fit in an "
                 f"unsigned 64-bit count: rank 1 adds 2 to {2**64 - 1}", id="candidates-past-2^64"),
    pytest.param("processed_chunks", (-3, 1), "the sum of processed_chunks does not fit in an unsigned 64-bit "
                 "count: it is -2", id="chunks-below-0"),
    pytest.param("local_swap_count", (2**31 - 1, 1), "the sum of local_swap_count does not fit in a signed 32-bit "
                 f"count: it is {2**31}", id="swaps-past-2^31"),
])
def test_sums_that_do_not_fit_are_refused(combine, key, values, message):
    items = [{"rank": r, "world_size": 2, "has_samples": True, key: v} for r, v in enumerate(values)]
    name = name_of(combine)
    with pytest.raises(RuntimeError, match=f"^{name}: {re.escape(message)}$"):
        combine(items)


# A call that covers no range but carries energies counts once: a second copy
# is refused as a rank's work given twice is.
@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
@pytest.mark.parametrize("call", [
    pytest.param({"has_samples": True}, id="samples"),
    pytest.param({"processed_candidates": 56000}, id="candidates"),
    pytest.param({"local_energy_table": table(56000)}, id="energies"),
])
@pytest.mark.parametrize("copies", [2, 4])
def test_a_call_with_work_but_no_range_is_not_counted_again(combine, call, copies):
    name = name_of(combine)
    item = dict(call, initial_offset=9, next_offset=9)
    with pytest.raises(RuntimeError, match=rf"^{name}: rank 0 is given twice \(initial_offset=9\)$"):
        combine([item] * copies)


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
def test_a_solve_without_recipes_is_counted_once(combine):
    """The swap stage prices the host: one energy from a call whose
    next_offset is its initial_offset."""
    ready = dict(READY, recipes=[])
    r = _zelpy.solve({"ready": ready, "options": {"swap_loop_enabled": True}})["local_reduction"]
    assert (r["initial_offset"], r["next_offset"], r["local_energy_table"]["count"]) == (0, 0, 1)
    g = combine([r])
    assert (g["global_energy_table"]["count"], g["missing_ranks"], g["any_has_more"]) == (1, 0, False)
    name = name_of(combine)
    with pytest.raises(RuntimeError, match=rf"^{name}: rank 0 is given twice \(initial_offset=0\)$"):
        combine([r] * 3)


@pytest.mark.parametrize("combine", [by_full_path, by_scalars_path])
def test_an_empty_call_past_the_end_of_a_slice_is_no_gap(single, combine):
    past = _zelpy.solve({"ready": READY, "options": {"local_enumeration_offset": 20, "swap_loop_enabled": False}})
    past = past["local_reduction"]
    assert (past["initial_offset"], past["processed_candidates"], past["has_more"]) == (20, 0, False)
    for inputs in ([single, past], [past, single]):
        g = combine(inputs)
        assert (g["missing_ranks"], g["any_has_more"], g["global_energy_table"]["count"]) == (0, False, 72)
    # Past a walk that has more, the stretch between is missing.
    first = _zelpy.solve({"ready": READY, "options": {"local_enumeration_limit": 5, "swap_loop_enabled": False}})
    assert first["local_reduction"]["has_more"]
    assert combine([first["local_reduction"], past])["missing_ranks"] == 1


# (second item, expected exception, message pattern, where the value was)
@pytest.mark.parametrize("item, error, match, where", [
    pytest.param({"processed_candidates": -1}, RuntimeError, "Unable to cast", "inputs[1].processed_candidates",
                 id="negative-unsigned"),
    pytest.param({"rank": 2**31}, RuntimeError, "Unable to cast", "inputs[1].rank", id="rank-overflow"),
    pytest.param({"local_e_min": None}, RuntimeError, "Unable to cast", "inputs[1].local_e_min", id="none-for-real"),
    pytest.param({"rank": 1.0}, RuntimeError, "Unable to cast", "inputs[1].rank", id="float-for-integer"),
    pytest.param({"has_samples": []}, RuntimeError, "Unable to cast", "inputs[1].has_samples",
                 id="flag-without-truth-value"),
    pytest.param(5, TypeError, "not iterable", "inputs[1]", id="item-not-a-dict"),
    pytest.param({"local_energy_table": 1}, TypeError, "not iterable", "inputs[1].local_energy_table",
                 id="table-not-a-dict"),
    pytest.param({"local_energy_table": {"count": -1}}, RuntimeError, "Unable to cast",
                 "inputs[1].local_energy_table.count", id="negative-table-count"),
    pytest.param({"local_worst_structure": {"lattice": {}}}, RuntimeError, "^Missing required key: title$",
                 "inputs[1].local_worst_structure.title", id="structure-without-title"),
    pytest.param({"local_best_structure": {**EMPTY_STRUCTURE, "sites": [
        {"kind": "Li", "x": 0, "y": 0, "z": 0, "oxidation": float("nan")}]}}, RuntimeError,
                 "^Charge is not a finite number: nan$", "inputs[1].local_best_structure.sites[0].oxidation",
                 id="structure-charge-nan"),
])
def test_unreadable_items(item, error, match, where):
    with raises_at(error, match, where):
        _zelpy.combine_local_reductions([{}, item])


@pytest.mark.parametrize("name, args, where", [
    ("extract_local_reduction_scalars", ({"local_swap_count": "1"},), "summary.local_swap_count"),
    ("combine_local_reduction_scalars", ([{}, {}, {"has_more": "yes"}],), "inputs[2].has_more"),
])
def test_scalar_readers_name_the_place(name, args, where):
    with raises_at(RuntimeError, "Unable to cast", where):
        getattr(_zelpy, name)(*args)


def test_none_flag_reads_false_and_scalar_readers_skip_structures():
    assert _zelpy.extract_local_reduction_scalars({"has_more": None})["has_more"] is False
    unreadable = {"local_best_structure": 5, "local_worst_structure": {"lattice": {}}}
    assert _zelpy.extract_local_reduction_scalars(unreadable) == _zelpy.extract_local_reduction_scalars({})
    assert _zelpy.combine_local_reduction_scalars([unreadable])["world_size"] == 1


@pytest.mark.parametrize("name, args", [
    ("combine_local_reductions", (({},),)),
    ("combine_local_reduction_scalars", (({},),)),
    ("extract_local_reduction_scalars", ([("rank", 1)],)),
])
def test_argument_types_are_checked_before_reading(name, args):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(_zelpy, name)(*args)
