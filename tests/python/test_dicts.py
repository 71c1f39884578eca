"""Reading of the ready-model dictionary: the three kinds of key lookup, the
value conversions and their errors, observed through analyze_search_space."""

import copy

import pytest

import _zelpy
from reader_errors import raises_at
from test_periodic_energy import background, independent_ewald, project_alpha

CAST = r"^Unable to cast Python instance of type "
# What each conversion expects, as its cast error says (regular expressions).
INT = "an int from -2147483648 to 2147483647"
REAL = r"a number \(float, int, or anything float\(\) converts\)"
TEXT = r"a str \(encodable as UTF-8\), bytes or bytearray"
NUMBERS = r"a list or other sequence of numbers \(bytes and bytearray are not one\)$"


def base_ready():
    return {
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "supercell_expansion": [1, 1, 1],
        "rg_find_factor": 1,
        "chop_level": 8.0,
        "output_prefix": "case",
        "poscar_species_counts": [{"kind": "Li", "count": 2}],
        "atoms": [
            {"kind": "Li", "oxidation": 1.0, "x": 0.0, "y": 0.0, "z": 0.0},
            {"kind": "Li", "oxidation": 1.0, "x": 0.5, "y": 0.5, "z": 0.5},
        ],
        "recipes": [{
            "from": "Li", "oxidation": 1.0, "random_pickup": 2, "random_pickup_trial": 0,
            "modifications": [{"to": "Na", "oxidation": 1.0, "count": 1}],
        }],
    }


def setter(path, value):
    """Sets (or, with DELETE, removes) the value at a key path of the base dictionary."""
    def apply(d):
        *parents, last = path
        for key in parents:
            d = d[key]
        if value is DELETE:
            del d[last]
        else:
            d[last] = copy.deepcopy(value)
    return apply


DELETE = object()
ATOM = ("atoms", 0)
RECIPE = ("recipes", 0)
MOD = ("recipes", 0, "modifications", 0)

# (change to the base dictionary, expected exception, message pattern, where the value was)
FAILURES = [
    # plain lookups: Python's KeyError naming the key (its message), then the place
    pytest.param(("lattice",), DELETE, KeyError, "lattice", "ready.lattice", id="plain-lattice"),
    pytest.param(("lattice", "b"), DELETE, KeyError, "b", "ready.lattice.b", id="plain-lattice-vector"),
    pytest.param(("supercell_expansion",), DELETE, KeyError, "supercell_expansion",
                 "ready.supercell_expansion", id="plain-expansion"),
    pytest.param(("atoms",), DELETE, KeyError, "atoms", "ready.atoms", id="plain-atoms"),
    pytest.param(("recipes",), DELETE, KeyError, "recipes", "ready.recipes", id="plain-recipes"),
    pytest.param(RECIPE + ("modifications",), DELETE, KeyError, "modifications",
                 "ready.recipes[0].modifications", id="plain-modifications"),
    pytest.param(MOD + ("to",), DELETE, KeyError, "kind",
                 "ready.recipes[0].modifications[0].kind", id="modification-without-to-or-kind"),
    # required keys
    pytest.param(("rg_find_factor",), DELETE, RuntimeError, "^Missing required key: rg_find_factor$",
                 "ready.rg_find_factor", id="required-factor"),
    pytest.param(("output_prefix",), DELETE, RuntimeError, "^Missing required key: output_prefix$",
                 "ready.output_prefix", id="required-prefix"),
    pytest.param(("poscar_species_counts", 0, "count"), DELETE, RuntimeError, "^Missing required key: count$",
                 "ready.poscar_species_counts[0].count", id="required-species-count"),
    pytest.param(ATOM + ("x",), DELETE, RuntimeError, "^Missing required key: x$",
                 "ready.atoms[0].x", id="required-atom-x"),
    pytest.param(ATOM + ("oxidation",), DELETE, RuntimeError, "^Missing required key: oxidation$",
                 "ready.atoms[0].oxidation", id="required-atom-oxidation"),
    pytest.param(RECIPE + ("from",), DELETE, RuntimeError, "^Missing required key: from$",
                 "ready.recipes[0].from", id="required-recipe-from"),
    pytest.param(RECIPE + ("random_pickup_trial",), DELETE, RuntimeError,
                 "^Missing required key: random_pickup_trial$", "ready.recipes[0].random_pickup_trial",
                 id="required-trial"),
    pytest.param(MOD + ("count",), DELETE, RuntimeError, "^Missing required key: count$",
                 "ready.recipes[0].modifications[0].count", id="required-modification-count"),
    # conversions refused: the cast error names the given type and what was expected
    pytest.param(("rg_find_factor",), None, RuntimeError, CAST + "<class 'NoneType'> to " + INT + "$",
                 "ready.rg_find_factor", id="int-none"),
    pytest.param(("rg_find_factor",), 1.0, RuntimeError, CAST + "<class 'float'> to " + INT + "$",
                 "ready.rg_find_factor", id="int-float"),
    pytest.param(("rg_find_factor",), "1", RuntimeError, CAST + "<class 'str'> to " + INT + "$",
                 "ready.rg_find_factor", id="int-text"),
    pytest.param(("rg_find_factor",), 2**31, RuntimeError, CAST + "<class 'int'> to " + INT + "$",
                 "ready.rg_find_factor", id="int-too-large"),
    pytest.param(("chop_level",), None, RuntimeError, CAST + "<class 'NoneType'> to " + REAL + "$",
                 "ready.chop_level", id="optional-none"),
    pytest.param(("chop_level",), "8", RuntimeError, CAST + "<class 'str'> to " + REAL + "$",
                 "ready.chop_level", id="real-text"),
    pytest.param(ATOM + ("oxidation",), None, RuntimeError, CAST + "<class 'NoneType'> to " + REAL + "$",
                 "ready.atoms[0].oxidation", id="real-none"),
    pytest.param(ATOM + ("kind",), 8, RuntimeError, CAST + "<class 'int'> to " + TEXT + "$",
                 "ready.atoms[0].kind", id="text-int"),
    pytest.param(("output_prefix",), None, RuntimeError, CAST + "<class 'NoneType'> to " + TEXT + "$",
                 "ready.output_prefix", id="text-none"),
    pytest.param(("output_prefix",), "\udcff", RuntimeError, CAST + "<class 'str'> to " + TEXT + "$",
                 "ready.output_prefix", id="text-not-utf8"),
    pytest.param(("supercell_expansion",), [2, 2.0, 1], RuntimeError, CAST + "<class 'float'> to " + INT + "$",
                 "ready.supercell_expansion[1]", id="expansion-float-item"),
    pytest.param(("supercell_expansion",), b"\x02\x02\x01", RuntimeError, CAST + "<class 'bytes'> to " + NUMBERS,
                 "ready.supercell_expansion", id="expansion-bytes"),
    pytest.param(("lattice", "b"), bytearray(b"\x00\x04\x00"), RuntimeError, CAST + "<class 'bytearray'> to " + NUMBERS,
                 "ready.lattice.b", id="vector-bytearray"),
    pytest.param(("lattice", "a"), "abc", RuntimeError, CAST + "<class 'str'> to " + REAL + "$",
                 "ready.lattice.a[0]", id="vector-as-text"),
    # sequences and containers
    pytest.param(("lattice", "a"), [4.0, 0.0], RuntimeError, "^Expected length-3 sequence$",
                 "ready.lattice.a", id="vector-short"),
    pytest.param(("lattice", "a"), [4.0, 0.0, 0.0, 0.0], RuntimeError, "^Expected length-3 sequence$",
                 "ready.lattice.a", id="vector-long"),
    pytest.param(("lattice", "a"), 4.0, TypeError, "^Object of type 'float' is not an instance of 'sequence'$",
                 "ready.lattice.a", id="vector-number"),
    pytest.param(("supercell_expansion",), [2, 2], IndexError, "index out of range",
                 "ready.supercell_expansion[2]", id="expansion-short"),
    pytest.param(("supercell_expansion",), 2, TypeError, "^Object of type 'int' is not an instance of 'sequence'$",
                 "ready.supercell_expansion", id="expansion-number"),
    pytest.param(("lattice",), 5, TypeError, "not iterable", "ready.lattice", id="dict-conversion-refused"),
    pytest.param(("atoms",), 5, TypeError, "not iterable", "ready.atoms", id="list-conversion-refused"),
    pytest.param(ATOM, [1, 2], TypeError, "^cannot convert dictionary update sequence",
                 "ready.atoms[0]", id="dict-of-non-pairs"),
    pytest.param(ATOM, ["abc"], ValueError, "has length 3; 2 is required", "ready.atoms[0]", id="dict-of-long-item"),
    pytest.param(ATOM, ["ki", "nd"], RuntimeError, "^Missing required key: kind$",
                 "ready.atoms[0].kind", id="dict-of-text-pairs"),
    # charges that are not numbers would make every energy NaN
    pytest.param(ATOM + ("oxidation",), float("nan"), RuntimeError, "^Charge is not a finite number: nan$",
                 "ready.atoms[0].oxidation", id="atom-charge-nan"),
    pytest.param(RECIPE + ("oxidation",), float("inf"), RuntimeError, "^Charge is not a finite number: inf$",
                 "ready.recipes[0].oxidation", id="recipe-charge-inf"),
    pytest.param(MOD + ("oxidation",), -float("inf"), RuntimeError, "^Charge is not a finite number: -inf$",
                 "ready.recipes[0].modifications[0].oxidation", id="modification-charge-inf"),
]


@pytest.mark.parametrize("path, value, error, pattern, where", FAILURES)
def test_ready_reader_failures(path, value, error, pattern, where):
    ready = base_ready()
    setter(path, value)(ready)
    with raises_at(error, pattern, where):
        _zelpy.analyze_search_space(ready)


# Values every conversion accepts; the read must succeed and give the same entry.
ACCEPTED = [
    pytest.param(("chop_level",), DELETE, id="optional-absent"),
    pytest.param(("chop_level",), 8, id="real-from-int"),
    pytest.param(("poscar_species_counts",), DELETE, id="optional-list-absent"),
    pytest.param(("rg_find_factor",), True, id="int-from-bool"),
    pytest.param(("output_prefix",), b"case", id="text-from-bytes"),
    pytest.param(("output_prefix",), bytearray(b"case"), id="text-from-bytearray"),
    pytest.param(("supercell_expansion",), (2, 2, 1, 7), id="expansion-tuple-extra-items"),
    pytest.param(("supercell_expansion",), [0, -3, 1], id="expansion-not-range-checked"),
    pytest.param(("lattice",), [("a", (4, 0, 0)), ("b", (0, 4, 0)), ("c", (0, 0, 4))], id="dict-from-pairs"),
    pytest.param(("atoms",), ({"kind": "Li", "oxidation": 1, "x": 0, "y": 0, "z": 0},), id="list-from-tuple"),
    pytest.param(ATOM + ("extra",), "ignored", id="unknown-key-ignored"),
    pytest.param(MOD + ("kind",), "Mg", id="to-wins-over-kind"),
    pytest.param(RECIPE + ("from_kind",), "Li", id="from-kind-alone"),
]


@pytest.mark.parametrize("path, value", ACCEPTED)
def test_ready_reader_accepts(path, value):
    expected = _zelpy.analyze_search_space(base_ready())
    ready = base_ready()
    setter(path, value)(ready)
    assert _zelpy.analyze_search_space(ready) == expected


def test_alternative_recipe_keys():
    ready = base_ready()
    recipe = ready["recipes"][0]
    recipe["from_kind"] = "K"  # wins over `from`
    recipe["modifications"] = [{"kind": "Na", "oxidation": 1.0, "count": 1}]  # `kind` stands for `to`
    entry = _zelpy.analyze_search_space(ready)["entries"][0]
    assert entry["from"] == "K"
    assert entry["assigned_counts"] == [{"kind": "Na", "count": 1}, {"kind": "K", "count": 1}]

    del recipe["from"]
    recipe["from_kind"] = b"Rb"
    assert _zelpy.analyze_search_space(ready)["entries"][0]["from"] == "Rb"


def test_lists_keep_order_and_generators_convert():
    ready = base_ready()
    second = {"from": "X", "oxidation": 0, "random_pickup": 1, "random_pickup_trial": 0, "modifications": []}
    ready["recipes"] = (r for r in [ready["recipes"][0], second])
    assert [e["from"] for e in _zelpy.analyze_search_space(ready)["entries"]] == ["Li", "X"]


def test_first_failure_in_reading_order_wins():
    ready = base_ready()
    del ready["output_prefix"]
    del ready["atoms"]
    ready["rg_find_factor"] = None
    with raises_at(RuntimeError, CAST, "ready.rg_find_factor"):
        _zelpy.analyze_search_space(ready)
    del ready["rg_find_factor"]
    with raises_at(RuntimeError, "^Missing required key: rg_find_factor$", "ready.rg_find_factor"):
        _zelpy.analyze_search_space(ready)
    ready["rg_find_factor"] = 1
    with raises_at(RuntimeError, "^Missing required key: output_prefix$", "ready.output_prefix"):
        _zelpy.analyze_search_space(ready)


def test_invalid_utf8_text_fails_on_output():
    ready = base_ready()
    ready["recipes"][0]["from"] = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _zelpy.analyze_search_space(ready)


def test_ready_written_by_guide_has_every_key_in_order():
    guide_input = {
        "structure": {"title": "NaCl", "lattice": {"a": [5.6, 0, 0], "b": [0, 5.6, 0], "c": [0, 0, 5.6]},
                      "sites": [{"kind": "Na", "x": 0, "y": 0, "z": 0}, {"kind": "Na", "x": 0.5, "y": 0.5, "z": 0},
                                {"kind": "Cl", "x": 0.5, "y": 0, "z": 0}, {"kind": "Cl", "x": 0, "y": 0.5, "z": 0}]},
        "composition": {"n_target_sites": 4, "entries": [{"kind": "Na", "count": 1}, {"kind": "K", "count": 1},
                                                         {"kind": "Cl", "count": 2}]},
        "charges": {"values": [{"kind": "Na", "oxidation": 1}, {"kind": "K", "oxidation": 1},
                               {"kind": "Cl", "oxidation": -1}]},
        "recipes": [{"from": "Na", "to": ["Na", "K"]}],
        "options": {"skip_rg_optimization": True, "skip_ewald_evaluation": True},
    }
    ready = _zelpy.guide(guide_input)["ready"]
    assert list(ready) == ["lattice", "atoms", "poscar_species_counts", "supercell_expansion", "rg_find_factor",
                           "chop_level", "output_prefix", "recipes"]
    assert list(ready["lattice"]) == ["a", "b", "c"]
    assert all(list(a) == ["kind", "oxidation", "x", "y", "z"] for a in ready["atoms"])
    assert all(list(c) == ["kind", "count"] for c in ready["poscar_species_counts"])
    assert all(list(r) == ["from", "oxidation", "random_pickup", "random_pickup_trial", "modifications"]
               for r in ready["recipes"])
    assert [list(m) for r in ready["recipes"] for m in r["modifications"]] == [["to", "oxidation", "count"]]
    assert (ready["supercell_expansion"], ready["rg_find_factor"], ready["chop_level"]) == ([1, 1, 1], 1, 100.0)
    assert type(ready["rg_find_factor"]) is int and type(ready["chop_level"]) is float
    # Written with `from` and `to`, the dictionary reads back as the same search space.
    assert [(e["from"], e["assigned_counts"]) for e in _zelpy.analyze_search_space(ready)["entries"]][0] == (
        "Na", [{"kind": "K", "count": 1}, {"kind": "Na", "count": 1}])


# Ready models the Ewald sum cannot price: each function that prices one
# refuses it when reading, naming where, instead of returning energies of 0,
# NaN or a wrapped site count.
PRICING = {
    "solve": lambda ready: _zelpy.solve({"ready": ready}),
    "probe_swap_real_delta": lambda ready: _zelpy.probe_swap_real_delta(ready, 0, 1),
    "probe_site_update_delta": lambda ready: _zelpy.probe_site_update_delta(ready, [0], [2.0]),
    "compute_swap_loop": lambda ready: _zelpy.compute_swap_loop(ready),
    "compute_generalized_swap_loop": lambda ready: _zelpy.compute_generalized_swap_loop(ready, {
        "site_groups": [{"name": "li", "source_kind": "Li", "allowed": ["Li", "Na"]}],
        "element_charges": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Na", "oxidation": 1.0}]}),
}
COINCIDENT = r"^atoms 0 \(Li at 0, 0, 0\) and 1 \(Li at {}\) lie on one site \(closer than 1e-06 angstrom\)$"

UNPRICEABLE = [
    pytest.param(("supercell_expansion",), [2, 0, 1], "^supercell_expansion values must be positive$",
                 "supercell_expansion[1]", id="expansion-zero"),
    pytest.param(("supercell_expansion",), [1, 1, -8], "^supercell_expansion values must be positive$",
                 "supercell_expansion[2]", id="expansion-negative"),
    pytest.param(("atoms",), [], "^a ready model needs at least one atom$", "atoms", id="no-atoms"),
    pytest.param(("lattice", "c"), [0.0, float("nan"), 4.0], "^Lattice number is not a finite number: nan$",
                 "lattice.c[1]", id="lattice-nan"),
    pytest.param(("lattice", "a"), [float("inf"), 0.0, 0.0], "^Lattice number is not a finite number: inf$",
                 "lattice.a[0]", id="lattice-inf"),
    pytest.param(("chop_level",), float("nan"), "^Chop level is not a finite number: nan$", "chop_level",
                 id="chop-level-nan"),
    pytest.param(("chop_level",), -float("inf"), "^Chop level is not a finite number: -inf$", "chop_level",
                 id="chop-level-inf"),
    pytest.param(ATOM + ("z",), float("nan"), "^Coordinate is not a finite number: nan$", "atoms[0].z",
                 id="coordinate-nan"),
    pytest.param(("atoms", 1, "y"), -float("inf"), "^Coordinate is not a finite number: -inf$", "atoms[1].y",
                 id="coordinate-inf"),
    pytest.param(("atoms", 1), {"kind": "Li", "oxidation": 1.0, "x": 0.0, "y": 0.0, "z": 0.0},
                 COINCIDENT.format("0, 0, 0"), "atoms", id="same-site"),
    pytest.param(("atoms", 1), {"kind": "Li", "oxidation": 1.0, "x": 1.0, "y": 0.0, "z": -1.0},
                 COINCIDENT.format("1, 0, -1"), "atoms", id="same-site-across-the-boundary"),
    pytest.param(("atoms", 1), {"kind": "Li", "oxidation": 1.0, "x": 2e-7, "y": 0.0, "z": 0.0},
                 COINCIDENT.format("2e-07, 0, 0"), "atoms", id="closer-than-the-tolerance"),
]


@pytest.mark.parametrize("path, value, pattern, where", UNPRICEABLE)
@pytest.mark.parametrize("entry", list(PRICING))
def test_ready_models_that_cannot_be_priced_are_refused(entry, path, value, pattern, where):
    ready = base_ready()
    setter(path, value)(ready)
    with raises_at(RuntimeError, pattern, "ready." + where):
        PRICING[entry](ready)


# The energy each pricing reports of the model it is handed.
PRICED_ENERGY = {
    "solve": lambda result: result["energy_table"]["min_e"],  # both candidates keep the charges
    "probe_swap_real_delta": lambda result: result["before_total"],
    "probe_site_update_delta": lambda result: result["before_total"],
    "compute_swap_loop": lambda result: result["initial_total_energy"],
    "compute_generalized_swap_loop": lambda result: result["initial_energy"],
}


@pytest.mark.parametrize("entry", list(PRICING))
def test_sites_just_apart_are_priced(entry):
    """Two Li+ 4e-5 A apart are two sites, priced as the periodic cell: about
    3.6e5 eV, all but -14 eV of it their own pair's. The independent sum
    agrees to the rounding of doubles (2e-16 of it); a bound of 1e-12 of it,
    4e-7 eV, holds that with room to spare and still sees any term of the
    nearest images (eV) lost or counted twice."""
    ready = base_ready()
    ready["atoms"][1].update(x=1e-5, y=0.0, z=0.0)
    rows = [ready["lattice"][axis] for axis in "abc"]
    fractional = [(a["x"], a["y"], a["z"]) for a in ready["atoms"]]
    charges = [a["oxidation"] for a in ready["atoms"]]
    expected = independent_ewald(rows, fractional, charges) - background(rows, charges, project_alpha(rows, 2))
    assert expected > 3.5e5
    assert PRICED_ENERGY[entry](PRICING[entry](ready)) == pytest.approx(expected, rel=1e-12)


# Every pricing keeps a vacancy's site and charge, so each function refuses a
# positive vacancy count on a charged pool alike; a count of 0 places none.
@pytest.mark.parametrize("entry", list(PRICING))
def test_vacancies_on_charged_sites_are_refused_by_every_pricing_function(entry):
    ready = base_ready()
    ready["recipes"][0]["modifications"].append({"to": "vac", "oxidation": 0.0, "count": 1})
    with pytest.raises(RuntimeError, match=rf"^{entry}: recipe 'Li' has a vacancy count of 1 on sites of charge 1: "
                                           "a vacancy keeps its site and charge when priced"):
        PRICING[entry](ready)
    ready["recipes"][0]["modifications"][-1]["count"] = 0
    PRICING[entry](ready)


def grid_and_a_copy():
    # 20^3 = 8000 atoms on a grid, then one more on atom 4321's place in the next cell.
    grid = [(i / 20, j / 20, k / 20) for i in range(20) for j in range(20) for k in range(20)]
    x, y, z = grid[4321]
    return grid + [(x, y + 1.0, z)]


LARGE_MODELS = [
    pytest.param(grid_and_a_copy, (4321, 8000), id="grid-and-a-copy"),
    # Once quadratic in the atoms on the spot: minutes for this many.
    pytest.param(lambda: [(0.25, 0.25, 0.25)] * 200_000, (0, 1), id="200000-on-one-spot"),
]


@pytest.mark.parametrize("positions, pair", LARGE_MODELS)
def test_atoms_on_one_site_in_a_large_model_are_found(positions, pair):
    ready = base_ready()
    ready["lattice"] = {"a": [40.0, 0, 0], "b": [0, 40.0, 0], "c": [0, 0, 40.0]}
    ready["atoms"] = [{"kind": "Li", "oxidation": 1.0, "x": x, "y": y, "z": z} for x, y, z in positions()]
    pattern = r"^atoms {} \(Li at .*\) and {} \(Li at .*\) lie on one site".format(*pair)
    with raises_at(RuntimeError, pattern, "ready.atoms"):
        _zelpy.probe_swap_real_delta(ready, 0, 1)


def guide_with(**changes):
    lattice = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]}
    guide_input = {"structure": {"title": "t", "lattice": lattice, "sites": [{"kind": "Li", "x": 0, "y": 0, "z": 0}]},
                   "composition": {"n_target_sites": 1, "entries": [{"kind": "Li", "count": 1}]},
                   "charges": {"values": [{"kind": "Li", "oxidation": 0}]}, "recipes": [], **changes}
    return lambda: _zelpy.guide(guide_input)


# The other targets of a conversion, each through a reader that uses it: the
# message says what was given and what the key takes, and nothing about how
# the module was compiled.
@pytest.mark.parametrize("call, message", [
    pytest.param(guide_with(options={"skip_rg_optimization": "no"}),
                 "Unable to cast Python instance of type <class 'str'> to a bool, None or a number "
                 "(at options.skip_rg_optimization)", id="flag"),
    pytest.param(guide_with(recipes=[{"from": "Li", "to": "Na"}]),
                 "Unable to cast Python instance of type <class 'str'> to a list or other sequence whose items are "
                 "all str (a single str is not one) (at recipes[0].to)", id="texts-single"),
    pytest.param(guide_with(recipes=[{"from": "Li", "to": ["Na", 11]}]),
                 "Unable to cast Python instance of type <class 'list'> to a list or other sequence whose items are "
                 "all str (a single str is not one) (at recipes[0].to)", id="texts-item"),
    pytest.param(lambda: _zelpy.solve({"ready": base_ready(), "options": {"local_enumeration_offset": -1}}),
                 "Unable to cast Python instance of type <class 'int'> to an int from 0 to 18446744073709551615 "
                 "(at options.local_enumeration_offset)", id="u64"),
])
def test_cast_errors_say_what_was_given_and_what_was_expected(call, message):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == message
