"""Energy-cache probes on a rock-salt cell: incremental energies against fresh
evaluations, result keys, and the errors of the site-update request."""

import pytest

import _zelpy
from conftest import LyingList
from reader_errors import raises_at

# Energies are tens of eV; the cache and the fresh evaluation differ only by
# extended-precision rounding before the one rounding to double, so a few
# double ulps (about 1e-14 eV) is what agreement means. A wrong term is >1e-3.
TOL = 1e-12

NA = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
CL = [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5), (0.5, 0.5, 0.5)]


def rocksalt_k_substituted(expansion=(1, 1, 1)):
    """Conventional rock salt a = 5.64 with site 1 holding K+ instead of Na+."""
    atoms = [{"kind": "Na", "oxidation": 1.0, "x": x, "y": y, "z": z} for x, y, z in NA]
    atoms += [{"kind": "Cl", "oxidation": -1.0, "x": x, "y": y, "z": z} for x, y, z in CL]
    atoms[1]["kind"] = "K"
    return {
        "lattice": {"a": [5.64, 0, 0], "b": [0, 5.64, 0], "c": [0, 0, 5.64]},
        "supercell_expansion": list(expansion), "rg_find_factor": 1, "chop_level": 8.0,
        "output_prefix": "probe", "atoms": atoms, "recipes": [],
    }


SWAP_KEYS = [
    "before", "delta", "after", "predicted_after", "before_point", "after_point", "point_delta", "recip_delta",
    "before_recip", "after_recip", "before_total", "after_total", "cache_stats",
]
SWAP_STATS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations", "point_cache_evaluations",
    "recip_cache_evaluations", "recip_state_rebuilds", "recip_incremental_updates", "recip_fallback_evaluations",
    "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms",
]
UPDATE_KEYS = [
    "before_total", "delta", "predicted_after_total", "after_total", "committed_total", "abs_error",
    "commit_abs_error", "cache_stats",
]
ALL_STATS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations", "real_incremental_updates",
    "point_cache_evaluations", "point_incremental_updates", "recip_cache_evaluations", "recip_state_rebuilds",
    "recip_incremental_updates", "recip_fallback_evaluations", "diff_cache_enabled", "real_pair_terms",
    "recip_kpoint_terms",
]


def test_result_keys_in_order():
    swap = _zelpy.probe_swap_real_delta(rocksalt_k_substituted(), 0, 4)
    assert list(swap) == SWAP_KEYS and list(swap["cache_stats"]) == SWAP_STATS
    update = _zelpy.probe_site_update_delta(rocksalt_k_substituted(), [0], [2.0])
    assert list(update) == UPDATE_KEYS and list(update["cache_stats"]) == ALL_STATS
    assert update["cache_stats"]["diff_cache_enabled"] is True


# (site_a, site_b, charges change, reciprocal rebuilds after the call)
SWAPS = [
    pytest.param(2, 2, False, 1, id="same-site"),
    pytest.param(0, 1, False, 1, id="equal-charges-different-labels"),
    pytest.param(0, 4, True, 2, id="unequal-charges"),
    pytest.param(7, 1, True, 2, id="unequal-charges-reversed"),
]


@pytest.mark.parametrize("a, b, changes, rebuilds", SWAPS)
def test_swap_probe(a, b, changes, rebuilds):
    r = _zelpy.probe_swap_real_delta(rocksalt_k_substituted(), a, b)
    stats = r["cache_stats"]
    assert stats["diff_evaluations"] == 2
    assert stats["recip_state_rebuilds"] == rebuilds
    assert stats["full_evaluations"] == stats["recip_fallback_evaluations"] == 0
    assert r["point_delta"] == 0.0
    assert r["after_point"] == r["before_point"]  # an exchange keeps the sum of squared charges
    assert r["predicted_after"] == pytest.approx(r["after"], abs=TOL)
    assert r["before_recip"] + r["recip_delta"] == pytest.approx(r["after_recip"], abs=TOL)
    assert r["before_total"] == pytest.approx(r["before_recip"] + r["before"] + r["before_point"], abs=TOL)
    assert r["after_total"] == pytest.approx(r["after_recip"] + r["after"] + r["after_point"], abs=TOL)
    if changes:
        assert abs(r["delta"]) > 1e-3 and abs(r["recip_delta"]) > 1e-3
    else:
        assert r["delta"] == r["recip_delta"] == 0.0
        assert (r["after"], r["after_recip"], r["after_total"]) == (r["before"], r["before_recip"], r["before_total"])


@pytest.mark.parametrize("a, b", [(8, 0), (0, 8), (2**64 - 1, 2**64 - 1)])
def test_swap_probe_refuses_sites_beyond_the_atoms(a, b):
    with pytest.raises(RuntimeError, match=r"^probe_swap_real_delta: site index is out of range$"):
        _zelpy.probe_swap_real_delta(rocksalt_k_substituted(), a, b)


def test_ready_dictionary_errors_come_first():
    with raises_at(KeyError, "^lattice$", "ready.lattice"):
        _zelpy.probe_swap_real_delta({}, 99, 99)
    with raises_at(KeyError, "^atoms$", "ready.atoms"):
        _zelpy.probe_site_update_delta({k: v for k, v in rocksalt_k_substituted().items() if k != "atoms"},
                                       [0, 0], [1.0])


@pytest.mark.parametrize("oxidations, where", [
    ([float("nan")], "new_oxidations[0]"),
    ([1.0, -float("inf")], "new_oxidations[1]"),
])
def test_site_update_refuses_charges_that_are_not_numbers(oxidations, where):
    with raises_at(RuntimeError, "^Charge is not a finite number: -?(nan|inf)$", where):
        _zelpy.probe_site_update_delta(rocksalt_k_substituted(), list(range(len(oxidations))), oxidations)


UNIQUE = "^changed site indices must be unique$"
LENGTH = "^changed_indices and new_oxidations must have the same length$"
RANGE = "^changed site index is out of range$"
KINDS = "^new_kinds must be empty or have the same length as changed_indices$"

# (indices, charges, kinds, message): checked position by position, the
# request's own checks before the kinds check.
UPDATE_FAILURES = [
    pytest.param([0, 0], [1.0, 1.0], [], UNIQUE, id="repeated-index"),
    pytest.param([0, 1], [1.0], ["A", "B", "C"], LENGTH, id="length-before-kinds"),
    pytest.param([0, 1], [1.0], [], LENGTH, id="length"),
    pytest.param([8], [1.0], [], RANGE, id="index-at-atom-count"),
    pytest.param([0, 0, 8], [1.0, 1.0, 1.0], [], UNIQUE, id="repeat-found-before-range"),
    pytest.param([8, 0, 0], [1.0, 1.0, 1.0], [], RANGE, id="range-found-before-repeat"),
    pytest.param([8], [1.0], ["A", "B"], RANGE, id="range-before-kinds"),
    pytest.param([0, 1], [1.0, 1.0], ["A"], KINDS, id="kinds-length"),
]


@pytest.mark.parametrize("indices, charges, kinds, message", UPDATE_FAILURES)
def test_site_update_errors(indices, charges, kinds, message):
    with pytest.raises(RuntimeError, match=message):
        _zelpy.probe_site_update_delta(rocksalt_k_substituted(), indices, charges, kinds)


# (indices, charges, kinds, delta is zero)
UPDATES = [
    pytest.param([], [], [], True, id="empty"),
    pytest.param([0], [1.0], ["Li"], True, id="kind-only"),
    pytest.param([0, 4], [-1.0, 1.0], ["Cl", "Na"], False, id="exchange"),
    pytest.param([3], [2.0], [], False, id="charge-change"),
    pytest.param([5, 0, 2], [0.0, -1.0, 3.0], [], False, id="several-sites"),
]


@pytest.mark.parametrize("indices, charges, kinds, unchanged", UPDATES)
def test_site_update_probe(indices, charges, kinds, unchanged):
    r = _zelpy.probe_site_update_delta(rocksalt_k_substituted(), indices, charges, kinds)
    assert r["predicted_after_total"] == pytest.approx(r["before_total"] + r["delta"], abs=TOL)
    assert r["abs_error"] < TOL and r["commit_abs_error"] < TOL
    assert r["after_total"] == pytest.approx(r["predicted_after_total"], abs=TOL)
    assert r["committed_total"] == pytest.approx(r["after_total"], abs=TOL)
    stats = r["cache_stats"]
    assert stats["diff_evaluations"] == 1
    if unchanged:
        assert r["delta"] == 0.0
        assert r["after_total"] == r["committed_total"] == r["before_total"]
        assert r["abs_error"] == r["commit_abs_error"] == 0.0
        assert stats["real_incremental_updates"] == 0
    else:
        assert abs(r["delta"]) > 1e-3
        # The commit updates the sums in place: no second rebuild.
        assert stats["recip_state_rebuilds"] == 1
        assert stats["real_incremental_updates"] == stats["recip_incremental_updates"] == 1


def test_exchange_as_site_update_matches_swap():
    swap = _zelpy.probe_swap_real_delta(rocksalt_k_substituted(), 0, 4)
    update = _zelpy.probe_site_update_delta(rocksalt_k_substituted(), [0, 4], [-1.0, 1.0])
    assert update["delta"] == pytest.approx(swap["after_total"] - swap["before_total"], abs=TOL)
    assert update["delta"] == pytest.approx(swap["delta"] + swap["recip_delta"], abs=TOL)


def test_argument_forms_and_defaults():
    ready = rocksalt_k_substituted()
    assert _zelpy.probe_swap_real_delta(ready, 0, 4, True, 8) == _zelpy.probe_swap_real_delta(ready, 0, 4)
    by_lists = _zelpy.probe_site_update_delta(ready, [0, 4], [-1.0, 1.0], ["Cl", "Na"])
    by_iterables = _zelpy.probe_site_update_delta(
        ready, (i for i in [0, 4]), map(float, [-1, 1]), ("Cl", "Na"), rg_find_factor=1, chop_level=8)
    assert by_iterables == by_lists


def test_probes_use_the_primitive_atoms_only():
    plain = rocksalt_k_substituted()
    expanded = rocksalt_k_substituted(expansion=(2, 2, 2))
    assert _zelpy.probe_swap_real_delta(expanded, 0, 4) == _zelpy.probe_swap_real_delta(plain, 0, 4)
    assert _zelpy.probe_site_update_delta(expanded, [3], [2.0]) == _zelpy.probe_site_update_delta(plain, [3], [2.0])


def test_every_factor_prices_the_crystal_and_the_chop_level_reaches_the_cache():
    # Conventional rock salt: the Madelung total at the default factor 1 as at
    # the converged 3, with the same terms.
    for factor in (1, 3):
        r = _zelpy.probe_swap_real_delta(rocksalt_k_substituted(), 0, 0, rg_find_factor=factor)
        assert r["before_total"] == pytest.approx(-35.6940575881795, rel=1e-10)
        assert (r["cache_stats"]["real_pair_terms"], r["cache_stats"]["recip_kpoint_terms"]) == (2912, 250)
    # A chop level of -1 admits no pair closer than 10 angstrom: fewer real-space terms.
    coarse = _zelpy.probe_site_update_delta(rocksalt_k_substituted(), [], [], rg_find_factor=3, chop_level=-1)
    assert coarse["cache_stats"]["real_pair_terms"] < 2912


def test_site_update_sizes_its_lists_from_their_items_not_their_length():
    ready = rocksalt_k_substituted()
    plain = _zelpy.probe_site_update_delta(ready, [0, 4], [-1.0, 1.0], ["Cl", "Na"])
    lying = _zelpy.probe_site_update_delta(ready, LyingList([0, 4]), LyingList([-1.0, 1.0]), LyingList(["Cl", "Na"]))
    assert lying == plain
