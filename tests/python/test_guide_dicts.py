"""Reading of the guide input dictionary and writing of the guide result,
observed through the Python function guide."""

import pytest

import _zelpy
from conftest import IDENTITY, INVERSION, LyingList, rocksalt_pair, with_fluorine
from reader_errors import raises_at


CAST = r"^Unable to cast Python instance of type "


# (change made to the valid input, expected exception, message pattern, where the value was)
@pytest.mark.parametrize("change, error, pattern, where", [
    pytest.param(lambda d: d.pop("structure"), KeyError, "structure", "structure", id="no-structure"),
    pytest.param(lambda d: d.pop("composition"), KeyError, "composition", "composition", id="no-composition"),
    pytest.param(lambda d: d.pop("charges"), KeyError, "charges", "charges", id="no-charges"),
    pytest.param(lambda d: d.pop("recipes"), KeyError, "recipes", "recipes", id="no-recipes"),
    pytest.param(lambda d: d["composition"].pop("n_target_sites"),
                 RuntimeError, "^Missing required key: n_target_sites$",
                 "composition.n_target_sites", id="no-target-sites"),
    pytest.param(lambda d: d["composition"].pop("entries"), KeyError, "entries",
                 "composition.entries", id="no-entries"),
    pytest.param(lambda d: d["composition"].update(entries=[{"kind": "Mg"}]),
                 RuntimeError, "^Missing required key: count$",
                 "composition.entries[0].count", id="entry-without-count"),
    pytest.param(lambda d: d["charges"].update(values=[{"kind": "Mg"}]),
                 RuntimeError, "^Missing required key: oxidation$",
                 "charges.values[0].oxidation", id="charge-without-oxidation"),
    pytest.param(lambda d: d.update(recipes=[{"to": ["Mg"]}]), RuntimeError, "^Missing required key: from$",
                 "recipes[0].from", id="recipe-without-from"),
    pytest.param(lambda d: d.update(supercell_expansion=[2, 0, 1]),
                 RuntimeError, "^supercell_expansion values must be positive$",
                 "supercell_expansion", id="expansion-zero"),
    pytest.param(lambda d: d.update(supercell_expansion=[2, 2]),
                 RuntimeError, "^supercell_expansion must be a length-3 sequence$",
                 "supercell_expansion", id="expansion-short"),
    pytest.param(lambda d: d.update(supercell_expansion=5), TypeError, "is not an instance of 'sequence'",
                 "supercell_expansion", id="expansion-number"),
    pytest.param(lambda d: d.update(supercell_expansion=[1, 1.0, 1]), RuntimeError, CAST + "<class 'float'>",
                 "supercell_expansion[1]", id="expansion-float"),
    pytest.param(lambda d: d.update(symmetry={"wyc_operations": [{"rotation": IDENTITY}]}),
                 RuntimeError, "^wyc_operations dict entry must contain `matrix`$",
                 "symmetry.wyc_operations[0]", id="operation-without-matrix"),
    pytest.param(lambda d: d.update(symmetry={"wyc_operations": [IDENTITY[:2]]}),
                 RuntimeError, "^wyc_operations entry must have exactly 3 rows$",
                 "symmetry.wyc_operations[0]", id="operation-two-rows"),
    pytest.param(lambda d: d.update(symmetry={"wyc_operations": [[[1, 0, 0], [0, 1, 0], [0, 0, 1]]]}),
                 RuntimeError, "^wyc_operations row must have exactly 4 columns$",
                 "symmetry.wyc_operations[0][0]", id="operation-three-columns"),
    pytest.param(lambda d: d.update(symmetry={"wyc_operations": [[1, 2, 3]]}),
                 TypeError, "is not an instance of 'sequence'",
                 "symmetry.wyc_operations[0][0]", id="operation-row-number"),
    pytest.param(lambda d: d.update(symmetry={"space_group": "221"}), RuntimeError, CAST + "<class 'str'>",
                 "symmetry.space_group", id="space-group-text"),
    pytest.param(lambda d: d.update(options={"abc_weights": [2, 2]}), RuntimeError, "^Expected length-3 sequence$",
                 "options.abc_weights", id="weights-short"),
    pytest.param(lambda d: d.update(options={"shell_width": float("nan")}), RuntimeError,
                 "^Shell width is not a finite number: nan$", "options.shell_width", id="shell-width-nan"),
    pytest.param(lambda d: d.update(options={"abc_weights": [2, float("inf"), 1]}), RuntimeError,
                 "^Weight is not a finite number: inf$", "options.abc_weights[1]", id="weight-inf"),
    pytest.param(lambda d: d.update(symmetry={"wyc_operations": [[[1, 0, 0, float("nan")], [0, 1, 0, 0],
                                                                  [0, 0, 1, 0]]]}), RuntimeError,
                 "^Operation number is not a finite number: nan$", "symmetry.wyc_operations[0][0][3]",
                 id="operation-nan"),
    pytest.param(lambda d: d.update(options={"fixed_rg_find_factor": 1.5}), RuntimeError, CAST + "<class 'float'>",
                 "options.fixed_rg_find_factor", id="fixed-factor-float"),
    pytest.param(lambda d: d.update(options={"shell_width": None}), RuntimeError, CAST + "<class 'NoneType'>",
                 "options.shell_width", id="shell-width-none"),
    pytest.param(lambda d: d["structure"]["sites"][1].update(oxidation=float("nan")), RuntimeError,
                 "^Charge is not a finite number: nan$", "structure.sites[1].oxidation", id="site-charge-nan"),
    pytest.param(lambda d: d["charges"]["values"][0].update(oxidation=float("inf")), RuntimeError,
                 "^Charge is not a finite number: inf$", "charges.values[0].oxidation", id="charge-inf"),
    pytest.param(lambda d: d["structure"]["sites"][1].pop("z"), RuntimeError, "^Missing required key: z$",
                 "structure.sites[1].z", id="site-without-z"),
    pytest.param(lambda d: d["structure"]["lattice"].update(c=[0, 0, None]), RuntimeError,
                 CAST + "<class 'NoneType'>", "structure.lattice.c[2]", id="lattice-item-none"),
    pytest.param(lambda d: d["structure"].update(title=None), RuntimeError, CAST + "<class 'NoneType'>",
                 "structure.title", id="title-none"),
])
def test_guide_input_reader_failures(change, error, pattern, where):
    d = rocksalt_pair()
    change(d)
    with raises_at(error, pattern, where):
        _zelpy.guide(d)



DEFAULT_OPTIONS = {
    "n_random_seeds": 2000, "shell_width": 1.0, "wyc_identity_length": 0.2, "abc_weights": [2.0, 2.0, 1.0],
    "chop_level": 100.0, "target_cpu_time_sec": 600, "strict_no_added_sites": False,
    "skip_rg_optimization": False, "skip_ewald_evaluation": False, "fixed_rg_find_factor": None,
}


@pytest.mark.parametrize("extra", [
    pytest.param({"supercell_expansion": None}, id="expansion-none"),
    pytest.param({"symmetry": {}}, id="empty-symmetry"),
    pytest.param({"options": {**DEFAULT_OPTIONS, "skip_rg_optimization": True}}, id="explicit-default-options"),
    pytest.param({"unknown": 1}, id="surplus-key"),
])
def test_guide_input_readings_equal_to_defaults(extra):
    assert _zelpy.guide(rocksalt_pair(**extra)) == _zelpy.guide(rocksalt_pair())


def test_default_options_reach_the_ready_model():
    result = _zelpy.guide(rocksalt_pair(options={}))
    assert result["ready"]["chop_level"] == 100.0
    assert result == _zelpy.guide(rocksalt_pair(options=dict(DEFAULT_OPTIONS)))


def test_explicit_expansion_is_used():
    d = rocksalt_pair(supercell_expansion=(2, 1, 1))
    d["composition"]["n_target_sites"] = 4
    assert _zelpy.guide(d)["diagnostics"]["supercell_expansion"] == [2, 1, 1]


def test_operation_as_dict_or_bare_matrix_reads_the_same():
    bare = _zelpy.guide(with_fluorine([IDENTITY, INVERSION]))
    wrapped = _zelpy.guide(with_fluorine([{"matrix": IDENTITY}, {"matrix": INVERSION}]))
    assert wrapped == bare
    assert bare["diagnostics"]["messages"][0].startswith("[ADD_IONS F] ")
    # Without operations the F site cannot be added: the model would lack it.
    with pytest.raises(RuntimeError, match=r"^guide: the target counts add up to 3 \(Mg 1, O 1, F 1\), more than "
                                           r"the 2 target sites: .* or give symmetry operations to add sites$"):
        _zelpy.guide(with_fluorine([]))


def test_recipe_targets_are_read_from_their_items_not_their_length():
    plain = _zelpy.guide(rocksalt_pair(recipes=[{"from": "O", "to": ["O", "F"]}]))
    assert _zelpy.guide(rocksalt_pair(recipes=[{"from": "O", "to": LyingList(["O", "F"])}])) == plain


def test_guide_result_assignments_of_plain_species_and_empty_targets():
    d = rocksalt_pair(recipes=[{"from": "O", "to": ["O", "F"]}])
    d["composition"]["entries"] = [{"kind": "Mg", "count": 1}, {"kind": "O", "count": 1}, {"kind": "F", "count": 0}]
    diagnostics = _zelpy.guide(d)["diagnostics"]
    assert diagnostics["n_atom_config"] == 2
    assert diagnostics["supercell_expansion"] == [1, 1, 1]
    assert diagnostics["resolved_assignments"] == [
        {"from": "Mg", "assigned_counts": []},
        {"from": "O", "assigned_counts": [{"kind": "F", "count": 0}]},
    ]
    assert all(isinstance(line, str) for line in diagnostics["messages"])
