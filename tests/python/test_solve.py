import itertools
import math
import threading
import time

import pytest

import _zelpy
from reader_errors import raises_at
from interrupted_child import interrupt_after_first_progress

# Energies of one configuration reached two ways (incremental cache inside the
# search, a fresh full Ewald sum here) differ by rounding of 80-bit sums of a
# few hundred terms, near 1e-13 eV after the double conversion; configurations
# differ by far more than 1e-3 eV.
ENERGY_TOL = 1e-9

CONVENTIONAL_ROCKSALT = [
    ("Mg", 2.0, (0.0, 0.0, 0.0)), ("Mg", 2.0, (0.5, 0.5, 0.0)),
    ("Mg", 2.0, (0.5, 0.0, 0.5)), ("Mg", 2.0, (0.0, 0.5, 0.5)),
    ("O", -2.0, (0.5, 0.0, 0.0)), ("O", -2.0, (0.0, 0.5, 0.0)),
    ("O", -2.0, (0.0, 0.0, 0.5)), ("O", -2.0, (0.5, 0.5, 0.5)),
]


def rocksalt_ready(expansion, recipes, lengths=(4.1, 4.2, 4.3), prefix="MgO", rg=1):
    """A slightly orthorhombic rock-salt cell, so that few configurations tie."""
    return {
        "lattice": {"a": [lengths[0], 0.0, 0.0], "b": [0.0, lengths[1], 0.0],
                    "c": [0.0, 0.0, lengths[2]]},
        "supercell_expansion": list(expansion),
        "rg_find_factor": rg,
        "chop_level": 8.0,
        "output_prefix": prefix,
        "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]}
                  for k, q, p in CONVENTIONAL_ROCKSALT],
        "recipes": recipes,
    }


def recipe(label, charge, pickup, *mods):
    return {"from": label, "oxidation": charge, "random_pickup": pickup, "random_pickup_trial": 1,
            "modifications": [{"to": to, "oxidation": q, "count": n} for to, q, n in mods]}


# Two recipes over a 2x1x1 supercell (16 sites): Li+ and Al3+ for three Mg2+
# on the first four Mg sites (12 candidates), F- for one O2- on the first
# four O sites (4 candidates); neutral in every configuration.
TWO_RECIPES = [recipe("Mg", 2.0, 4, ("Li", 1.0, 2), ("Al", 3.0, 1)),
               recipe("O", -2.0, 4, ("F", -1.0, 1))]


@pytest.fixture(scope="module")
def two_recipe_ready():
    return rocksalt_ready((2, 1, 1), TWO_RECIPES)


def single_recipe_ready(pickup=4, count=1):
    return rocksalt_ready((1, 1, 1), [recipe("Mg", 2.0, pickup, ("Li", 1.0, count))])


def quiet(**options):
    return {"swap_loop_enabled": False, **options}


def full_ewald(lattice, sites, rg):
    """Full Ewald total of explicit sites: a model without recipes has one
    configuration, whose energy the solve reports with its best structure."""
    plain = {"lattice": lattice, "supercell_expansion": [1, 1, 1], "rg_find_factor": rg,
             "chop_level": 8.0, "output_prefix": "plain", "recipes": [],
             "atoms": [{"kind": s["kind"], "oxidation": s["oxidation"],
                        "x": s["x"], "y": s["y"], "z": s["z"]} for s in sites]}
    return _zelpy.solve({"ready": plain, "options": quiet()})["best"]["energy"]


def lexicographic_assignments(groups):
    """Distinct orderings of a multiset of group indices, smallest first."""
    return sorted(set(itertools.permutations(groups)))


def brute_force_energies(ready):
    """Every configuration of a ready model expanded and priced independently."""
    na, nb, nc = ready["supercell_expansion"]
    lat = ready["lattice"]
    lattice = {"a": [na * x for x in lat["a"]], "b": [nb * x for x in lat["b"]],
               "c": [nc * x for x in lat["c"]]}
    base = [{"kind": a["kind"], "oxidation": a["oxidation"], "x": (i + a["x"]) / na,
             "y": (j + a["y"]) / nb, "z": (k + a["z"]) / nc}
            for i in range(na) for j in range(nb) for k in range(nc) for a in ready["atoms"]]
    per_recipe = []
    for r in ready["recipes"]:
        labels = [(r["from"], r["oxidation"])] + [(m["to"], m["oxidation"]) for m in r["modifications"]]
        counts = [r["random_pickup"] - sum(m["count"] for m in r["modifications"])]
        counts += [m["count"] for m in r["modifications"]]
        groups = [g for g, n in enumerate(counts) for _ in range(n)]
        pool = [i for i, s in enumerate(base) if s["kind"] == r["from"]]
        per_recipe.append([(pool, [labels[g] for g in a]) for a in lexicographic_assignments(groups)])
    energies = []
    for combination in itertools.product(*per_recipe):
        sites = [dict(s) for s in base]
        for pool, labels in combination:
            for position, (kind, charge) in zip(pool, labels):
                sites[position]["kind"], sites[position]["oxidation"] = kind, charge
        energies.append(full_ewald(lattice, sites, ready["rg_find_factor"]))
    return energies


# Result keys, in order, of every nested dictionary.
TOP_KEYS = ["summary", "energy_table", "search_space", "window_evaluation",
            "local_enumeration_loop", "local_reduction", "best", "worst", "messages"]
SUMMARY_KEYS = ["global_e_min", "global_e_max", "total_cpu_time", "global_count_total"]
TABLE_KEYS = ["count", "sum_e", "sum_e2", "min_e", "max_e"]
SNAPSHOT_KEYS = ["structure", "energy", "label"]
STRUCTURE_KEYS = ["title", "lattice", "sites", "fractional_coordinates"]
SITE_KEYS = ["kind", "x", "y", "z", "oxidation"]
SPACE_KEYS = ["entries", "primary_recipe_index", "total_candidate_count_log10", "work_slice",
              "first_enumeration", "primary_slice_window"]
ENTRY_KEYS = ["from", "random_pickup", "random_pickup_trial", "unchanged_count", "assigned_counts",
              "jobsize_u64", "jobsize_ld", "jobsize_saturated", "first_candidate_indices",
              "first_candidate_labels", "candidate_count_log10"]
SLICE_KEYS = ["integer_job", "primary_recipe_index", "world_size", "rank", "has_saturated_jobsize",
              "recipe_ranges"]
FIRST_KEYS = ["recipe_index", "candidate_index", "candidate_indices", "candidate_labels"]
WINDOW_KEYS = ["recipe_index", "start_index", "end_index", "available_count", "decoded_count",
               "requested_offset", "next_offset", "has_more", "candidates"]
CANDIDATE_KEYS = ["candidate_index", "candidate_indices", "candidate_labels"]
EVALUATION_KEYS = ["recipe_index", "local_e_min", "local_e_max", "local_best_candidate_index",
                   "local_worst_candidate_index", "local_count_total", "entries"]
EVALUATION_ENTRY_KEYS = ["candidate_index", "energy", "candidate_indices", "candidate_labels", "snapshot"]
LOOP_KEYS = ["initial_offset", "chunk_limit", "max_chunks", "exhaust_all", "processed_chunks",
             "processed_candidates", "next_offset", "has_more"]
REDUCTION_KEYS = ["rank", "world_size", "primary_recipe_index", "processed_chunks",
                  "processed_candidates", "initial_offset", "next_offset", "has_more", "exhaust_all",
                  "has_samples", "local_e_min", "local_e_max", "local_best_candidate_index",
                  "local_worst_candidate_index", "local_de_min_swap", "local_swap_count",
                  "local_best_structure", "local_worst_structure", "local_best_structure_present",
                  "local_worst_structure_present", "local_energy_table", "search_fingerprint"]
PROGRESS_KEYS = ["stage", "rank", "world_size", "processed_chunks", "processed_candidates",
                 "next_offset", "available_count", "has_more", "local_e_min", "local_e_max",
                 "monitoring_index", "adaptive_stride", "active_stride", "secondary_recipe_index",
                 "secondary_index", "secondary_jobsize", "elapsed_sec", "best_structure",
                 "best_structure_present"]


def assert_structure_keys(structure):
    assert list(structure) == STRUCTURE_KEYS
    assert list(structure["lattice"]) == ["a", "b", "c"]
    assert all(list(site) == SITE_KEYS for site in structure["sites"])


def test_result_dictionary_keys_in_order(two_recipe_ready):
    result = _zelpy.solve({"ready": two_recipe_ready, "options": {"local_enumeration_limit": 2}})
    assert list(result) == TOP_KEYS
    assert list(result["summary"]) == SUMMARY_KEYS
    assert list(result["energy_table"]) == TABLE_KEYS
    space = result["search_space"]
    assert list(space) == SPACE_KEYS
    assert [list(e) for e in space["entries"]] == [ENTRY_KEYS] * 2
    assert all(list(c) == ["kind", "count"] for e in space["entries"] for c in e["assigned_counts"])
    assert list(space["work_slice"]) == SLICE_KEYS
    assert [list(r) for r in space["work_slice"]["recipe_ranges"]] == [["recipe_index", "start", "end"]] * 2
    assert list(space["first_enumeration"]) == FIRST_KEYS
    assert list(space["primary_slice_window"]) == WINDOW_KEYS
    assert [list(c) for c in space["primary_slice_window"]["candidates"]] == [CANDIDATE_KEYS] * 2
    evaluation = result["window_evaluation"]
    assert list(evaluation) == EVALUATION_KEYS
    assert len(evaluation["entries"]) == 8  # two primary candidates, four of the other recipe each
    for entry in evaluation["entries"]:
        assert list(entry) == EVALUATION_ENTRY_KEYS
        assert list(entry["snapshot"]) == SNAPSHOT_KEYS
        assert_structure_keys(entry["snapshot"]["structure"])
    assert list(result["local_enumeration_loop"]) == LOOP_KEYS
    reduction = result["local_reduction"]
    assert list(reduction) == REDUCTION_KEYS
    assert list(reduction["local_energy_table"]) == TABLE_KEYS
    assert_structure_keys(reduction["local_best_structure"])
    for name in ("best", "worst"):
        assert list(result[name]) == SNAPSHOT_KEYS
        assert_structure_keys(result[name]["structure"])
    assert all(isinstance(line, str) for line in result["messages"])


def test_empty_search_still_writes_every_dictionary():
    ready = rocksalt_ready((1, 1, 1), [], prefix="bare")
    result = _zelpy.solve({"ready": ready, "options": quiet()})
    assert list(result) == TOP_KEYS
    assert result["window_evaluation"]["local_count_total"] == 0
    assert result["local_reduction"]["has_samples"] is False
    assert_structure_keys(result["local_reduction"]["local_best_structure"])
    assert result["local_reduction"]["local_best_structure"]["sites"] == []
    assert result["best"]["label"] == "bare::best"
    assert len(result["best"]["structure"]["sites"]) == 8


def test_whole_space_against_brute_force(two_recipe_ready):
    reference = brute_force_energies(two_recipe_ready)
    assert len(reference) == 12 * 4

    result = _zelpy.solve({"ready": two_recipe_ready,
                           "options": quiet(enumeration_exhaust_all=True, local_enumeration_limit=5)})
    entries = result["search_space"]["entries"]
    assert [e["jobsize_u64"] for e in entries] == [12, 4]
    table = result["energy_table"]
    assert table["count"] == math.prod(e["jobsize_u64"] for e in entries) == len(reference)
    assert table["min_e"] == pytest.approx(min(reference), abs=ENERGY_TOL)
    assert table["max_e"] == pytest.approx(max(reference), abs=ENERGY_TOL)
    assert table["sum_e"] == pytest.approx(math.fsum(reference), abs=ENERGY_TOL * len(reference))
    assert table["sum_e2"] == pytest.approx(math.fsum(e * e for e in reference), rel=1e-12)
    summary = result["summary"]
    assert (summary["global_e_min"], summary["global_e_max"]) == (table["min_e"], table["max_e"])
    assert summary["global_count_total"] == len(reference)
    assert result["local_enumeration_loop"]["has_more"] is False

    # Every entry is one configuration; its structure priced afresh gives its energy.
    evaluation = result["window_evaluation"]
    assert len(evaluation["entries"]) == len(reference)
    lattice = evaluation["entries"][0]["snapshot"]["structure"]["lattice"]
    for entry in evaluation["entries"][::7]:
        sites = entry["snapshot"]["structure"]["sites"]
        assert full_ewald(lattice, sites, 1) == pytest.approx(entry["energy"], abs=ENERGY_TOL)

    best, worst = result["best"], result["worst"]
    assert best["energy"] == table["min_e"] and worst["energy"] == table["max_e"]
    assert full_ewald(lattice, best["structure"]["sites"], 1) == pytest.approx(best["energy"], abs=ENERGY_TOL)
    assert full_ewald(lattice, worst["structure"]["sites"], 1) == pytest.approx(worst["energy"], abs=ENERGY_TOL)
    assert sorted(s["kind"] for s in best["structure"]["sites"]) == sorted(
        ["Li"] * 2 + ["Al"] + ["Mg"] * 5 + ["F"] + ["O"] * 7)


def test_walking_next_offset_covers_the_same_space(two_recipe_ready):
    whole = _zelpy.solve({"ready": two_recipe_ready, "options": quiet(enumeration_exhaust_all=True)})
    offset, count, lowest, calls = 0, 0, math.inf, 0
    while True:
        part = _zelpy.solve({"ready": two_recipe_ready, "options": quiet(
            local_enumeration_limit=5, local_enumeration_offset=offset, enumeration_save_memory=True)})
        calls += 1
        count += part["energy_table"]["count"]
        lowest = min(lowest, part["energy_table"]["min_e"])
        loop = part["local_enumeration_loop"]
        assert loop["initial_offset"] == offset
        offset = loop["next_offset"]
        if not loop["has_more"]:
            break
    assert calls == 3  # 12 primary candidates, 5 per call
    assert count == whole["energy_table"]["count"] == 48
    assert lowest == pytest.approx(whole["energy_table"]["min_e"], abs=ENERGY_TOL)


def test_recipes_sharing_one_pool_stay_quick():
    """One Li on four Mg (4 candidates) under 32 recipes that each write their
    single candidate into the same Mg pool: the walk rewrites each later pool
    once per leaf (marking them again per earlier recipe doubled the time with
    every recipe, 14 s at 30)."""
    sharing = [recipe("Mg", 2.0, 1 + r % 2, ("Be", 2.0, 1 + r % 2)) for r in range(32)]
    ready = rocksalt_ready((1, 1, 1), [recipe("Mg", 2.0, 4, ("Li", 1.0, 1))] + sharing)
    started = time.monotonic()
    result = _zelpy.solve({"ready": ready, "options": quiet(enumeration_save_memory=True)})
    assert time.monotonic() - started < 1.0
    assert result["search_space"]["primary_recipe_index"] == 0
    assert result["energy_table"]["count"] == 4


def test_many_recipes_on_a_small_thread_stack():
    """One Li on four Mg under 2,000 recipes of one candidate each, solved with
    the swap stage on a thread of 256 KiB stack: the walk takes no C stack per
    recipe (a frame per recipe overflowed at 500)."""
    unchanged = [recipe("O", -2.0, 4) for _ in range(2000)]
    ready = rocksalt_ready((1, 1, 1), [recipe("Mg", 2.0, 4, ("Li", 1.0, 1))] + unchanged)
    outcome = {}

    def run():
        try:
            outcome["result"] = _zelpy.solve({"ready": ready, "options": {"enumeration_save_memory": True}})
        except BaseException as error:  # reported on the main thread below
            outcome["error"] = error

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert "error" not in outcome, outcome.get("error")
    assert outcome["result"]["energy_table"]["count"] == 4
    assert outcome["result"]["energy_table"]["min_e"] == _zelpy.solve(
        {"ready": rocksalt_ready((1, 1, 1), [recipe("Mg", 2.0, 4, ("Li", 1.0, 1))]),
         "options": {"enumeration_save_memory": True}})["energy_table"]["min_e"]


def observe(ready, options):
    """What a solve shows of its options: the chunk events' stride, the loop
    summary and whether the swap stage ran."""
    events = []
    result = _zelpy.solve({"ready": ready, "options": {**options, "progress_callback": events.append}})
    strides = {e["active_stride"] for e in events if e["stage"] == "solve.chunk"}
    loop = result["local_enumeration_loop"]
    swap_lines = [m for m in result["messages"] if m.startswith("[SOLVE] swap_loop_enabled=")]
    return {"stride": strides.pop() if len(strides) == 1 else None,
            "window": [c["candidate_index"] for c in result["search_space"]["primary_slice_window"]["candidates"]],
            "limit": loop["chunk_limit"], "max_chunks": loop["max_chunks"], "exhaust_all": loop["exhaust_all"],
            "swap": swap_lines[0] if swap_lines else None}


DEFAULTS = {"stride": 1, "window": [1, 2, 3, 4], "limit": 32, "max_chunks": 1, "exhaust_all": False,
            "swap": "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2"}


@pytest.mark.parametrize("options, changes", [
    ({}, {}),
    ({"running_index_delta": 2}, {"stride": 2, "window": [1, 3]}),
    ({"running_index_delta": 2, "local_enumeration_stride": 1}, {}),
    ({"running_index_delta": 1}, {}),
    ({"running_index_delta": 10000}, {"stride": 10000, "window": [1]}),
    ({"local_enumeration_stride": 3}, {"stride": 3, "window": [1, 4]}),
    ({"running_index_delta": 0, "local_enumeration_stride": 3}, {"stride": 3, "window": [1, 4]}),
    ({"local_enumeration_limit": 2, "local_enumeration_max_chunks": 3},
     {"limit": 2, "max_chunks": 3, "window": [1, 2]}),
    ({"enumeration_exhaust_all": 1}, {"exhaust_all": True}),
    ({"swap": False}, {"swap": None}),
    ({"swap": False, "swap_loop_enabled": True}, {}),
    ({"swap_loop_enabled": None}, {"swap": None}),
    ({"max_swap": 0}, {"swap": None}),
    ({"max_swap": 5, "swap_loop_mode": 2}, {"swap": "[SOLVE] swap_loop_enabled=true mode=2 max_swap=5"}),
])
def test_option_defaults_and_stride_rule(options, changes):
    assert observe(single_recipe_ready(), options) == {**DEFAULTS, **changes}


def test_negative_delta_does_not_read_the_stride():
    # A time budget starts at stride 1; the stride key is not looked at at all.
    result = _zelpy.solve({"ready": single_recipe_ready(), "options": quiet(
        running_index_delta=-30, local_enumeration_stride="not a number")})
    assert result["energy_table"]["count"] == 4


# (input, expected exception, message pattern, where the value was)
@pytest.mark.parametrize("input_dict, error, match, where", [
    ({}, KeyError, "ready", "ready"),
    ({"options": {}}, KeyError, "ready", "ready"),
    ({"ready": None}, TypeError, "not iterable", "ready"),
    ({"ready": {**single_recipe_ready(), "rg_find_factor": "1"}}, RuntimeError, "Unable to cast Python instance",
     "ready.rg_find_factor"),
    ({"options": None}, TypeError, "not iterable", "options"),
    ({"runtime": None}, TypeError, "not iterable", "runtime"),
    ({"options": {"local_enumeration_offset": -1}}, RuntimeError, "Unable to cast Python instance",
     "options.local_enumeration_offset"),
    ({"options": {"local_enumeration_limit": 3.0}}, RuntimeError, "Unable to cast Python instance",
     "options.local_enumeration_limit"),
    ({"options": {"running_index_delta": 2**63}}, RuntimeError, "Unable to cast Python instance",
     "options.running_index_delta"),
    ({"options": {"verbose": "yes"}}, RuntimeError, "Unable to cast Python instance", "options.verbose"),
    ({"options": {"progress_callback": 5}}, RuntimeError, "^progress_callback must be callable$",
     "options.progress_callback"),
    ({"options": {"swap_loop_starting_sites": None}}, TypeError, "not iterable", "options.swap_loop_starting_sites"),
    ({"options": {"swap_loop_starting_sites": [{"kind": "O", "x": 0, "z": 0}]}},
     RuntimeError, "^Missing required key: y$", "options.swap_loop_starting_sites[0].y"),
    ({"options": {"swap_loop_starting_sites": [{"kind": "O", "x": 0, "y": 0, "z": 0, "oxidation": float("inf")}]}},
     RuntimeError, "^Charge is not a finite number: inf$", "options.swap_loop_starting_sites[0].oxidation"),
    ({"runtime": {"world_size": 2.0}}, RuntimeError, "Unable to cast Python instance", "runtime.world_size"),
    ({"runtime": {"world_size": 2, "rank": 2}}, RuntimeError,
     r"^solve: runtime rank=2 is outside world_size=2 \(ranks 0 to 1\)$", None),
    ({"runtime": {"world_size": -3}}, RuntimeError, r"^solve: runtime world_size=-3 must be 1 or more \(rank=0\)$",
     None),
])
def test_input_errors(input_dict, error, match, where):
    calls = []
    full = dict(input_dict)
    if "ready" not in full and error is not KeyError:
        full["ready"] = single_recipe_ready()
    if isinstance(full.get("options"), dict) and "progress_callback" not in full["options"]:
        full["options"] = {**full["options"], "progress_callback": calls.append}
    with raises_at(error, match, where):
        _zelpy.solve(full)
    assert calls == []


def test_argument_mismatch_is_a_type_error():
    ready = single_recipe_ready()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zelpy.solve(input={"ready": ready})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zelpy.solve([("ready", ready)])


def test_options_given_as_pairs_and_runtime_slice():
    ready = single_recipe_ready(pickup=4, count=1)
    result = _zelpy.solve({"ready": ready, "options": [("swap_loop_enabled", False)],
                           "runtime": {"world_size": 2, "rank": 1}})
    assert result["search_space"]["work_slice"]["recipe_ranges"][0] == {"recipe_index": 0, "start": 2, "end": 3}
    assert [c["candidate_index"] for c in result["search_space"]["primary_slice_window"]["candidates"]] == [3, 4]
    assert (result["local_reduction"]["rank"], result["local_reduction"]["world_size"]) == (1, 2)
    assert not any(m.startswith("[SOLVE] swap_loop_enabled") for m in result["messages"])


def test_progress_dictionary_keys_and_stages(two_recipe_ready):
    events = []
    _zelpy.solve({"ready": two_recipe_ready, "options": {
        "local_enumeration_limit": 2, "progress_callback": events.append}})
    assert all(list(e) == PROGRESS_KEYS for e in events)
    stages = [e["stage"] for e in events]
    assert stages[0] == "solve.chunk.started" and "solve.nested" in stages
    assert stages[-3:] == ["solve.chunk", "solve.swap.started", "solve.swap.done"]
    first = events[0]
    assert first["local_e_min"] == math.inf and first["local_e_max"] == -math.inf
    assert first["best_structure_present"] is False
    assert_structure_keys(first["best_structure"])
    nested = [e for e in events if e["stage"] == "solve.nested"]
    assert {e["secondary_recipe_index"] for e in nested} == {1}
    assert {e["secondary_jobsize"] for e in nested} == {4}
    done = events[stages.index("solve.chunk")]
    assert done["processed_candidates"] == 8 and done["processed_chunks"] == 1


def test_progress_best_structure_on_request(two_recipe_ready):
    events = []
    _zelpy.solve({"ready": two_recipe_ready, "options": quiet(
        enumeration_save_memory=True, progress_include_best_structure=True,
        progress_callback=events.append)})
    chunk = [e for e in events if e["stage"] == "solve.chunk"][0]
    assert chunk["best_structure_present"] is True
    assert len(chunk["best_structure"]["sites"]) == 16


class CallbackFailure(Exception):
    pass


@pytest.mark.parametrize("stage", ["solve.chunk.started", "solve.nested", "solve.chunk", "solve.swap.done"])
def test_progress_exception_passes_through_unchanged(two_recipe_ready, stage):
    raised = CallbackFailure(stage)

    def progress(event):
        if event["stage"] == stage:
            raise raised

    with pytest.raises(CallbackFailure) as caught:
        _zelpy.solve({"ready": two_recipe_ready, "options": {"progress_callback": progress}})
    assert caught.value is raised


def test_text_that_is_not_utf8_fails_before_the_search():
    calls = []
    ready = single_recipe_ready()
    ready["output_prefix"] = b"MgO\xff"
    with pytest.raises(UnicodeDecodeError):
        _zelpy.solve({"ready": ready, "options": {"progress_callback": calls.append}})
    assert calls == []
    ready["output_prefix"] = "MgO"
    ready["recipes"][0]["modifications"][0]["to"] = bytearray(b"L\xe9")
    with pytest.raises(UnicodeDecodeError):
        _zelpy.solve({"ready": ready, "options": {"progress_callback": calls.append}})
    assert calls == []
    ready["recipes"][0]["modifications"][0]["to"] = "Li".encode()
    assert _zelpy.solve({"ready": ready, "options": quiet()})["energy_table"]["count"] == 4


def test_sigint_interrupts_a_long_solve():
    # 12870 x 12870 configurations of a 32-site supercell, walked at stride 1
    # under a 60-second budget, which ends the call long before the work could.
    ready = rocksalt_ready((2, 2, 1), [recipe("Mg", 2.0, 16, ("Li", 1.0, 8)),
                                       recipe("O", -2.0, 16, ("F", -1.0, 8))])
    report, waited = interrupt_after_first_progress("solve", ready)
    assert report["outcome"] == "KeyboardInterrupt"
    assert waited < 5.0
    assert report["calls"] >= 1
    # About 500 ticks a second while the lock is free; a solve holding it
    # would let the counter through only at its rare switch points. The bound
    # is low so that a loaded two-core machine still passes.
    assert report["ticks"] >= 20
