"""Candidate decoding and search-space analysis against Python's exact integers
and a brute-force listing of the candidates."""

import itertools
import math
import random

import pytest

import _zelpy
from reader_errors import raises_at

U64_MAX = 2**64 - 1


def recipe(n, *placed, source="A"):
    """A recipe of pool size n; `placed` are (label, count) pairs in recipe order."""
    return {
        "from": source, "oxidation": 1.0, "random_pickup": n, "random_pickup_trial": 0,
        "modifications": [{"to": to, "oxidation": 2.0, "count": count} for to, count in placed],
    }


def ready(*recipes):
    return {
        "lattice": {"a": [3.0, 0, 0], "b": [0, 3.0, 0], "c": [0, 0, 3.0]},
        "supercell_expansion": [1, 1, 1], "rg_find_factor": 1, "output_prefix": "space",
        "atoms": [{"kind": "A", "oxidation": 1.0, "x": 0, "y": 0, "z": 0}],
        "recipes": list(recipes),
    }


def label_groups(r):
    placed = [(m["to"], m["count"]) for m in r["modifications"] if m["count"] > 0 and m["to"] != "vac"]
    return [(r["from"], r["random_pickup"] - sum(c for _, c in placed))] + placed


def multinomial(counts):
    if any(c < 0 for c in counts):
        return 0
    result = math.factorial(sum(counts))
    for c in counts:
        result //= math.factorial(c)
    return result


def unrank(counts, index):
    """Exact lexicographic unranking of a 1-based index over group counts."""
    counts = list(counts)
    out = []
    for _ in range(sum(counts)):
        for g, c in enumerate(counts):
            if c == 0:
                continue
            counts[g] -= 1
            share = multinomial(counts)
            if index <= share:
                out.append(g)
                break
            index -= share
            counts[g] += 1
    return out


SMALL = [
    pytest.param(recipe(4, ("B", 2)), id="two-groups"),
    pytest.param(recipe(3, ("N", 1), ("F", 1), source="O"), id="three-singletons"),
    pytest.param(recipe(5, ("vac", 1), ("N", 2), ("F", 0), source="O"), id="vacancy-and-zero-count"),
    pytest.param(recipe(7, ("vac", 1), ("B", 2), ("C", 2)), id="three-groups-with-vacancy"),
    pytest.param(recipe(8, ("B", 1), ("C", 2), ("D", 3)), id="four-groups"),
    pytest.param(recipe(6, ("B", 6)), id="all-replaced"),
    pytest.param(recipe(4), id="no-modifications"),
]


@pytest.mark.parametrize("r", SMALL)
def test_every_index_decodes_as_brute_force(r):
    groups = label_groups(r)
    multiset = [g for g, (_, c) in enumerate(groups) for _ in range(c)]
    candidates = sorted(set(itertools.permutations(multiset)))
    entry = _zelpy.analyze_search_space(ready(r))["entries"][0]
    assert entry["jobsize_u64"] == len(candidates) == multinomial([c for _, c in groups])
    for index, expected in enumerate(candidates, start=1):
        expected = list(expected)
        labels = [groups[g][0] for g in expected]
        assert unrank([c for _, c in groups], index) == expected
        assert _zelpy.decode_candidate_assignment(r, index) == {"indices": expected, "labels": labels}
        assert _zelpy.decode_candidate_assignment_ld(r, float(index)) == {"indices": expected, "labels": labels}
    outside = {"indices": [0] * r["random_pickup"], "labels": [r["from"]] * r["random_pickup"]}
    for index in (0, len(candidates) + 1):
        assert _zelpy.decode_candidate_assignment(r, index) == outside
        assert _zelpy.decode_candidate_assignment_ld(r, index) == outside


def test_empty_pool():
    r = recipe(0)
    for decode in (_zelpy.decode_candidate_assignment, _zelpy.decode_candidate_assignment_ld):
        assert decode(r, 1) == {"indices": [], "labels": []}
    # No counts to multiply: the analysis leaves the count at 0.
    entry = _zelpy.analyze_search_space(ready(r))["entries"][0]
    assert (entry["jobsize_u64"], entry["candidate_count_log10"], entry["first_candidate_indices"]) == (0, 0.0, [])


def test_decode_example_and_result_keys():
    r = recipe(3, ("N", 1), ("F", 1), source="O")
    r["oxidation"] = -2
    result = _zelpy.decode_candidate_assignment(r, 3)
    assert list(result) == ["indices", "labels"]
    assert result == {"indices": [1, 0, 2], "labels": ["N", "O", "F"]}
    assert _zelpy.decode_candidate_assignment_ld(r, 3.0) == result
    # Far above the count (rounded through a double on the way in).
    assert _zelpy.decode_candidate_assignment_ld(r, 2**70) == {"indices": [0, 0, 0], "labels": ["O"] * 3}


# (pool size, placed counts): exact counts below, at and above 2^63 and 2^64.
COUNTS = [
    pytest.param(30, [10, 10], id="three-groups-exact"),
    pytest.param(64, [32], id="64-split-32-32"),
    pytest.param(66, [33], id="just-below-2^63"),
    pytest.param(67, [33], id="between-2^63-and-2^64"),
    pytest.param(68, [34], id="beyond-2^64"),
    pytest.param(40, [10, 10, 10], id="four-groups-beyond-2^64"),
]


@pytest.mark.parametrize("n, placed", COUNTS)
def test_counts_against_exact_integers(n, placed):
    r = recipe(n, *[(f"B{i}", c) for i, c in enumerate(placed)])
    exact = multinomial([n - sum(placed)] + placed)
    entry = _zelpy.analyze_search_space(ready(r))["entries"][0]
    saturated = exact >= 2**63
    assert entry["jobsize_saturated"] is saturated
    assert entry["jobsize_u64"] == min(exact, U64_MAX)
    # Tens of extended-precision products and quotients, then one rounding to double.
    assert entry["jobsize_ld"] == pytest.approx(exact, rel=1e-15)
    assert entry["candidate_count_log10"] == pytest.approx(math.log10(exact), abs=1e-13)


def test_64_site_pool_decodes_exactly():
    r = recipe(64, ("B", 32))
    count = math.comb(64, 32)
    decode = _zelpy.decode_candidate_assignment
    assert decode(r, 1)["indices"] == [0] * 32 + [1] * 32
    assert decode(r, count)["indices"] == [1] * 32 + [0] * 32
    rng = random.Random(20261215)
    for index in [2, count // 2, count - 1] + [rng.randrange(1, count + 1) for _ in range(40)]:
        assert decode(r, index)["indices"] == unrank([32, 32], index)


@pytest.mark.parametrize("n, placed", [(64, [32]), (68, [34]), (40, [10, 10, 10])])
def test_extended_precision_decoder_gives_valid_assignments(n, placed):
    r = recipe(n, *[(f"B{i}", c) for i, c in enumerate(placed)])
    groups = [n - sum(placed)] + placed
    count = multinomial(groups)
    rng = random.Random(7)
    indices = [1, min(count, U64_MAX), count] + [rng.randrange(1, count + 1) for _ in range(30)]
    for index in indices:
        decoded = _zelpy.decode_candidate_assignment_ld(r, float(index))["indices"]
        assert [decoded.count(g) for g in range(len(groups))] == groups
    if count >= 2**63:  # the integer decoder hands over to the extended-precision one
        for index in (1, U64_MAX):
            decoded = _zelpy.decode_candidate_assignment(r, index)["indices"]
            assert [decoded.count(g) for g in range(len(groups))] == groups


ENTRY_KEYS = [
    "from", "random_pickup", "random_pickup_trial", "unchanged_count", "assigned_counts", "jobsize_u64",
    "jobsize_ld", "jobsize_saturated", "first_candidate_indices", "first_candidate_labels",
    "candidate_count_log10",
]


def test_search_space_result_and_entry():
    r = recipe(5, ("N", 2), ("vac", 1), source="O")
    r["random_pickup_trial"] = 4
    result = _zelpy.analyze_search_space(ready(r))
    assert list(result) == ["total_candidate_count_log10", "primary_recipe_index", "entries"]
    entry = result["entries"][0]
    assert list(entry) == ENTRY_KEYS
    assert entry["assigned_counts"] == [{"kind": "N", "count": 2}, {"kind": "O", "count": 3}]
    assert list(entry["assigned_counts"][0]) == ["kind", "count"]
    assert (entry["from"], entry["random_pickup"], entry["random_pickup_trial"], entry["unchanged_count"]) == (
        "O", 5, 4, 3)
    assert (entry["jobsize_u64"], entry["jobsize_ld"], entry["jobsize_saturated"]) == (10, 10.0, False)
    assert entry["first_candidate_indices"] == [0, 0, 0, 1, 1]
    assert entry["first_candidate_labels"] == ["O", "O", "O", "N", "N"]
    assert entry["candidate_count_log10"] == pytest.approx(1.0, abs=1e-15)
    assert result["primary_recipe_index"] == 0
    assert result["total_candidate_count_log10"] == entry["candidate_count_log10"]


# (recipes, primary index, total log10)
PRIMARY = [
    pytest.param([], -1, 0.0, id="no-recipes"),
    pytest.param([recipe(4), recipe(2, source="B")], 0, 0.0, id="single-candidates-pick-first"),
    pytest.param([recipe(4), recipe(4, ("B", 2)), recipe(4, ("C", 2))], 1, math.log10(36), id="first-of-tie"),
    # Group counts above the pool size: no candidates, whatever the log-gamma difference (log10 7)
    # says; the whole space is empty and that recipe is never primary.
    pytest.param([recipe(10, ("B", 6), ("C", 6)), recipe(3, ("B", 1))], 1, -math.inf, id="no-candidates-never-primary"),
    pytest.param([recipe(10, ("B", 6), ("C", 6)), recipe(2, ("N", 3))], -1, -math.inf, id="nothing-has-candidates"),
]


@pytest.mark.parametrize("recipes, primary, total", PRIMARY)
def test_primary_recipe(recipes, primary, total):
    result = _zelpy.analyze_search_space(ready(*recipes))
    assert result["primary_recipe_index"] == primary
    assert len(result["entries"]) == len(recipes)
    if total is not None:
        assert result["total_candidate_count_log10"] == pytest.approx(total, abs=1e-14)


# Pools that the placed species outnumber, with log-gamma differences of
# either sign (log10 2/6, log10 1.5, about -1.9e10): each has no candidate.
@pytest.mark.parametrize("pickup, mods", [(2, [("N", 3)]), (3, [("N", 2), ("F", 2)]),
                                          (4, [("N", 2**31 - 1)])])
def test_recipe_without_candidates(pickup, mods):
    result = _zelpy.analyze_search_space(ready(recipe(pickup, *mods), recipe(3, ("B", 1), source="C")))
    entry = result["entries"][0]
    assert entry["unchanged_count"] == pickup - sum(n for _, n in mods)
    assert (entry["jobsize_u64"], entry["jobsize_ld"], entry["jobsize_saturated"]) == (0, 0.0, False)
    assert entry["candidate_count_log10"] == -math.inf
    assert result["total_candidate_count_log10"] == -math.inf
    assert result["primary_recipe_index"] == 1


def without(key):
    r = recipe(3, ("N", 1), ("F", 1), source="O")
    del r[key]
    return r


def modification_key_renamed():
    r = recipe(3, ("N", 1))
    r["modifications"][0]["kind"] = r["modifications"][0].pop("to")
    return r


def source_renamed():
    r = recipe(3, ("N", 1))
    r["from_kind"] = r.pop("from")
    return r


def with_value(key, value):
    r = recipe(3, ("N", 1))
    r[key] = value
    return r


# (recipe, expected exception, message pattern, where the value was: None for the decoder's own checks)
DECODE_FAILURES = [
    pytest.param(without("modifications"), KeyError, "modifications", "recipe.modifications", id="no-modifications"),
    pytest.param(without("random_pickup_trial"), RuntimeError, "^Missing required key: random_pickup_trial$",
                 "recipe.random_pickup_trial", id="no-trial"),
    pytest.param(modification_key_renamed(), RuntimeError, "^Missing required key: to$",
                 "recipe.modifications[0].to", id="kind-not-read"),
    pytest.param(source_renamed(), RuntimeError, "^Missing required key: from$", "recipe.from",
                 id="from-kind-not-read"),
    pytest.param(with_value("oxidation", None), RuntimeError, "^Unable to cast Python instance of type ",
                 "recipe.oxidation", id="cast-error"),
    pytest.param(with_value("oxidation", float("nan")), RuntimeError, "^Charge is not a finite number: nan$",
                 "recipe.oxidation", id="charge-nan"),
    pytest.param(with_value("modifications", 5), TypeError, "not iterable", "recipe.modifications",
                 id="modifications-not-a-list"),
    pytest.param(with_value("modifications", [5]), TypeError, "not iterable", "recipe.modifications[0]",
                 id="modification-not-a-dict"),
    pytest.param(with_value("random_pickup", -1), ValueError, "", None, id="negative-pool"),
    pytest.param(with_value("random_pickup", -2**31), RuntimeError,
                 "^recipe 'A': random_pickup=-2147483648 and placed counts summing to 1 do not fit in 32 bits$",
                 None, id="pool-minus-placed-below-32-bits"),
    pytest.param(recipe(4, ("N", 2**31 - 1), ("F", 1)), RuntimeError,
                 "^recipe 'A': random_pickup=4 and placed counts summing to 2147483648 do not fit in 32 bits$",
                 None, id="placed-sum-beyond-32-bits"),
]


@pytest.mark.parametrize("r, error, pattern, where", DECODE_FAILURES)
@pytest.mark.parametrize("decode", [_zelpy.decode_candidate_assignment, _zelpy.decode_candidate_assignment_ld])
def test_decode_failures(decode, r, error, pattern, where):
    with raises_at(error, pattern or None, where):
        decode(r, 1)


@pytest.mark.parametrize("n, placed", [(-2**31, [1]), (4, [2**31 - 1, 1]), (2**31 - 1, [2**31 - 1] * 3)])
def test_counts_beyond_32_bits_are_refused_by_the_search(n, placed):
    model = ready(recipe(3, ("N", 1)), recipe(n, *[(f"X{i}", c) for i, c in enumerate(placed)]))
    message = f"^recipe 'A': random_pickup={n} and placed counts summing to {sum(placed)} do not fit in 32 bits$"
    with pytest.raises(RuntimeError, match=message):
        _zelpy.analyze_search_space(model)
    with pytest.raises(RuntimeError, match=message):
        _zelpy.solve({"ready": model, "options": {"swap_loop_enabled": False}})
