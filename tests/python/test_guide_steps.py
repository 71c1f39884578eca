"""The single guide steps offered to Python: supercell expansion and recipe allocation,
with the readers of their primitive-ion, target, recipe and charge arguments."""

import pytest

import _zelpy
from reader_errors import raises_at

CAST = r"^Unable to cast Python instance of type "

LATTICE_446 = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 6.0]}


def test_supercell_expansion_picks_the_closest_candidate():
    result = _zelpy.compute_supercell_expansion(LATTICE_446, 10, 40)
    assert list(result) == ["expansion", "expanded_n_atom_config", "log"]
    assert result["expansion"] == [2, 2, 1]
    assert result["expanded_n_atom_config"] == 40
    assert len(result["log"]) == 5
    assert [line.endswith(" *") for line in result["log"]] == [False, False, True, False, False]
    assert result["log"][-1] == "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,1]"


def test_supercell_expansion_of_a_cell_above_the_target():
    result = _zelpy.compute_supercell_expansion(LATTICE_446, True, 0)
    assert result == {"expansion": [1, 1, 1], "expanded_n_atom_config": 1,
                      "log": ["NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"]}


@pytest.mark.parametrize("args, error, pattern, where", [
    pytest.param((LATTICE_446, 0, 5), RuntimeError, r"^compute_supercell_expansion: n_atom_config must be positive",
                 None, id="empty-cell-never-reaches-target"),
    pytest.param(({"a": [4, 0, 0], "b": [0, 4, 0]}, 1, 5), KeyError, "c", "lattice.c", id="lattice-without-c"),
    pytest.param(({**LATTICE_446, "a": [4, 0]}, 1, 5), RuntimeError, "^Expected length-3 sequence$",
                 "lattice.a", id="short-vector"),
    pytest.param(({**LATTICE_446, "c": [0, 0, "6"]}, 1, 5), RuntimeError, CAST + "<class 'str'>",
                 "lattice.c[2]", id="vector-item-text"),
    pytest.param((LATTICE_446, 2.0, 5), TypeError, r"^compute_supercell_expansion\(\): incompatible function arguments",
                 None, id="float-count"),
])
def test_supercell_expansion_failures(args, error, pattern, where):
    with raises_at(error, pattern, where):
        _zelpy.compute_supercell_expansion(*args)


def charges(*pairs):
    return {"values": [{"kind": kind, "oxidation": oxidation} for kind, oxidation in pairs]}


def targets(*pairs):
    return [{"kind": kind, "count": count} for kind, count in pairs]


IONS = [{"kind": "Li", "n": 2, "oxidation": 1.0}, {"kind": "Mn", "n": 2, "oxidation": 3.0},
        {"kind": "O", "n": 4, "oxidation": -2.0}]
TARGETS = targets(("Li", 3), ("Mn", 4), ("O", 8), ("Mg", 1))
CHARGES = charges(("Li", 1.0), ("Mn", 3.0), ("O", -2.0), ("Mg", 2.0))


def allocate(ions=IONS, target_counts=TARGETS, supercell_exp=2, strict=False, recipes=None, charge_map=CHARGES):
    if recipes is None:
        recipes = [{"from": "Li", "to": ["Li", "Mg"]}]
    return _zelpy.compute_recipe_allocation(ions, target_counts, supercell_exp, strict, recipes, charge_map)


def test_recipe_allocation_result_dictionary():
    result = allocate()
    assert list(result) == ["cellions", "final_recipes", "need_wyc", "log"]
    assert result["cellions"] == [
        {"kind": "Li", "n_primitive": 2, "oxidation": 1.0, "need": 4, "delta_need": 0,
         "skipped_in_other_recipe": False, "has_recipe": True},
        {"kind": "Mn", "n_primitive": 2, "oxidation": 3.0, "need": 4, "delta_need": 0,
         "skipped_in_other_recipe": False, "has_recipe": False},
        {"kind": "O", "n_primitive": 4, "oxidation": -2.0, "need": 8, "delta_need": 0,
         "skipped_in_other_recipe": False, "has_recipe": False},
        {"kind": "Mg", "n_primitive": 0, "oxidation": 2.0, "need": 0, "delta_need": 0,
         "skipped_in_other_recipe": True, "has_recipe": False},
    ]
    assert [list(c) for c in result["cellions"]][0] == [
        "kind", "n_primitive", "oxidation", "need", "delta_need", "skipped_in_other_recipe", "has_recipe"]
    li = result["final_recipes"][0]
    assert list(li) == ["from", "oxidation", "random_pickup", "random_pickup_trial", "vac", "modifications"]
    assert li == {"from": "Li", "oxidation": 1.0, "random_pickup": 4, "random_pickup_trial": 1, "vac": 0,
                  "modifications": [{"to": "Mg", "oxidation": 2.0, "number": 1}]}
    assert [r["from"] for r in result["final_recipes"]] == ["Li", "Mn", "O"]
    assert result["need_wyc"] is False
    assert result["log"] == ["For n(Li)= 4: Needs 0 (currently, 4)", "... n(Mg)= 1",
                             "For n(Mn)= 4: Needs 0 (currently, 4)", "For n(O)= 8: Needs 0 (currently, 8)"]


def test_recipe_allocation_reader_defaults_and_alternatives():
    # No oxidation on the ion; from_kind wins over from; to given as a tuple;
    # the first of two charges of one kind counts.
    result = allocate(ions=[{"kind": "O", "n": 4}], target_counts=targets(("F", 3)),
                      recipes=[{"from_kind": "O", "from": "Na", "to": ("F", "vac")}],
                      charge_map=charges(("F", -1.0), ("F", -7.0)))
    o, f = result["cellions"]
    assert (o["kind"], o["oxidation"], o["has_recipe"]) == ("O", 0.0, True)
    assert (f["oxidation"], f["skipped_in_other_recipe"]) == (-1.0, True)
    assert result["final_recipes"][0]["modifications"] == [
        {"to": "F", "oxidation": -1.0, "number": 3}, {"to": "vac", "oxidation": 0.0, "number": 0}]
    assert result["final_recipes"][0]["vac"] == 5
    # A recipe without `to` has no targets: its pool needs nothing.
    result = allocate(ions=[{"kind": "O", "n": 4}], target_counts=[], recipes=[{"from": "O"}], charge_map=charges())
    assert result["final_recipes"][0]["vac"] == 8
    assert result["final_recipes"][0]["modifications"] == []


@pytest.mark.parametrize("strict, exact", [(None, False), (0, False), (1, True), (True, True)])
def test_recipe_allocation_strict_flag_conversion(strict, exact):
    # Li has one target more than sites: strict mode refuses it.
    ions, target_counts = [{"kind": "Li", "n": 1, "oxidation": 1.0}], targets(("Li", 3))
    if exact:
        with pytest.raises(RuntimeError, match=r"^StrictNoAddedSites requires an exact target count for "
                                               r"non-recipe species Li\. Delta=1\.$"):
            allocate(ions, target_counts, 2, strict, [], charges())
    else:
        assert allocate(ions, target_counts, 2, strict, [], charges())["need_wyc"] is True


@pytest.mark.parametrize("ions, target_counts, recipes, message", [
    pytest.param([{"kind": "O", "n": 4}], targets(("O", 6), ("F", 1)), [{"from": "O", "to": ["O", "F"]}],
                 "could not fully distribute the available source sites for O. Remaining capacity=1.",
                 id="capacity-left"),
    pytest.param([{"kind": "O", "n": 4}], targets(("F", 2)), [{"from": "O", "to": ["F"]}],
                 "could not satisfy the target count for F. Remaining=2.", id="target-left"),
])
def test_recipe_allocation_strict_errors(ions, target_counts, recipes, message):
    with pytest.raises(RuntimeError) as caught:
        allocate(ions, target_counts, 2, True, recipes, charges())
    assert str(caught.value) == "StrictNoAddedSites " + message



@pytest.mark.parametrize("change, error, pattern, where", [
    pytest.param({"ions": [{"n": 2}]}, RuntimeError, "^Missing required key: kind$", "primitive_cellions[0].kind",
                 id="ion-kind"),
    pytest.param({"ions": [IONS[0], {"kind": "Li"}]}, RuntimeError, "^Missing required key: n$",
                 "primitive_cellions[1].n", id="ion-n"),
    pytest.param({"ions": [{"kind": "Li", "n": 2.0}]}, RuntimeError, CAST + "<class 'float'>",
                 "primitive_cellions[0].n", id="ion-n-float"),
    pytest.param({"ions": [{"kind": "Li", "n": 2, "oxidation": None}]}, RuntimeError, CAST + "<class 'NoneType'>",
                 "primitive_cellions[0].oxidation", id="ion-oxidation-none"),
    pytest.param({"ions": [{"kind": "Li", "n": 2, "oxidation": float("nan")}]}, RuntimeError,
                 "^Charge is not a finite number: nan$", "primitive_cellions[0].oxidation", id="ion-oxidation-nan"),
    pytest.param({"ions": [5]}, TypeError, "'int' object is not iterable", "primitive_cellions[0]",
                 id="ion-not-a-dict"),
    pytest.param({"target_counts": [{"kind": "Li"}]}, RuntimeError, "^Missing required key: count$",
                 "target_counts[0].count", id="target-count"),
    pytest.param({"recipes": [{"to": ["Li"]}]}, RuntimeError, "^Missing required key: from$", "recipes[0].from",
                 id="recipe-from"),
    pytest.param({"recipes": [{"from": "Li", "to": "Na"}]}, RuntimeError, CAST + "<class 'str'>", "recipes[0].to",
                 id="recipe-to-text"),
    pytest.param({"charge_map": {}}, KeyError, "values", "charges.values", id="charges-values"),
    pytest.param({"charge_map": {"values": [{"kind": "Li"}]}}, RuntimeError, "^Missing required key: oxidation$",
                 "charges.values[0].oxidation", id="charge-oxidation"),
    pytest.param({"charge_map": {"values": [{"oxidation": 1.0}]}}, RuntimeError, "^Missing required key: kind$",
                 "charges.values[0].kind", id="charge-kind"),
    pytest.param({"charge_map": charges(("Li", 1.0), ("O", float("-inf")))}, RuntimeError,
                 "^Charge is not a finite number: -inf$", "charges.values[1].oxidation", id="charge-inf"),
])
def test_recipe_allocation_reader_failures(change, error, pattern, where):
    with raises_at(error, pattern, where):
        allocate(**change)


@pytest.mark.parametrize("args", [
    pytest.param((tuple(IONS), TARGETS, 2, False, [], CHARGES), id="tuple-for-list"),
    pytest.param((IONS, TARGETS, 2, "yes", [], CHARGES), id="text-for-flag"),
    pytest.param((IONS, TARGETS, 2.0, False, [], CHARGES), id="float-for-integer"),
    pytest.param((IONS, TARGETS, 2, False, [], [("values", [])]), id="list-for-dict"),
])
def test_recipe_allocation_argument_loading_refuses(args):
    with pytest.raises(TypeError, match=r"^compute_recipe_allocation\(\): incompatible function arguments"):
        _zelpy.compute_recipe_allocation(*args)
