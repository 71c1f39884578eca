import importlib
import sys

import pytest

import _zelpy

TABLE_ORDER = [
    "guide", "solve", "run", "parse_guider_text_file", "parse_add_sites_monte_carlo_spec",
    "run_add_sites_monte_carlo", "parse_guider_text_to_guide_input",
    "parse_guider_text_to_run_input", "compute_supercell_expansion", "compute_recipe_allocation",
    "write_ready_file_text", "write_poscar_text", "decode_candidate_assignment",
    "decode_candidate_assignment_ld", "parse_wyc_file", "compute_add_ions",
    "parse_wyc_file_to_symmetry_model", "combine_local_reductions",
    "extract_local_reduction_scalars", "combine_local_reduction_scalars", "probe_swap_real_delta",
    "probe_site_update_delta", "analyze_search_space", "compute_generalized_swap_loop",
    "compute_swap_loop",
]


def test_documentation():
    assert _zelpy.__doc__ == "Python bindings for zel core"


def test_repeated_import_returns_first_module():
    first = _zelpy
    del sys.modules["_zelpy"]
    again = importlib.import_module("_zelpy")
    assert again is first


def test_functions_present_in_table_order():
    names = [name for name in vars(_zelpy) if not name.startswith("__")]
    assert names == TABLE_ORDER
    assert all(callable(getattr(_zelpy, name)) for name in names)


INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

# Rendered first documentation line of every function, as registered.
SIGNATURES = {
    "guide": "(arg0: dict) -> dict",
    "solve": "(arg0: dict) -> dict",
    "run": "(arg0: dict) -> dict",
    "parse_guider_text_file": "(arg0: str) -> dict",
    "parse_add_sites_monte_carlo_spec": "(arg0: str) -> dict",
    "run_add_sites_monte_carlo": "(structure: dict, spec: dict, options: dict = {}) -> dict",
    "parse_guider_text_to_guide_input": "(guider_path: str, base_dir: str = '') -> dict",
    "parse_guider_text_to_run_input": "(guider_path: str, base_dir: str = '') -> dict",
    "compute_supercell_expansion": f"(lattice: dict, n_atom_config: {INT}, n_target_sites: {INT}) -> dict",
    "compute_recipe_allocation": (
        f"(primitive_cellions: list, target_counts: list, supercell_exp: {INT}, "
        "strict_no_added_sites: bool, recipes: list, charges: dict) -> dict"
    ),
    "write_ready_file_text": "(ready: dict, options: dict = {}) -> str",
    "write_poscar_text": "(ready: dict) -> str",
    "decode_candidate_assignment": f"(recipe: dict, index: {INT}) -> dict",
    "decode_candidate_assignment_ld": f"(recipe: dict, index: {FLOAT}) -> dict",
    "parse_wyc_file": "(path: str) -> dict",
    "compute_add_ions": (
        f"(lattice: dict, existing_fractional: list, wyc_operations: list, n_to_add: {INT}, "
        "options: dict = {}) -> dict"
    ),
    "parse_wyc_file_to_symmetry_model": f"(path: str, space_group: {INT}) -> dict",
    "combine_local_reductions": "(inputs: list) -> dict",
    "extract_local_reduction_scalars": "(summary: dict) -> dict",
    "combine_local_reduction_scalars": "(inputs: list) -> dict",
    "probe_swap_real_delta": (
        f"(ready: dict, site_a: {INT}, site_b: {INT}, rg_find_factor: {INT} = 1, "
        f"chop_level: {FLOAT} = 8.0) -> dict"
    ),
    "probe_site_update_delta": (
        f"(ready: dict, changed_indices: collections.abc.Sequence[{INT}], "
        f"new_oxidations: collections.abc.Sequence[{FLOAT}], new_kinds: collections.abc.Sequence[str] = [], "
        f"rg_find_factor: {INT} = 1, chop_level: {FLOAT} = 8.0) -> dict"
    ),
    "analyze_search_space": "(ready: dict) -> dict",
    "compute_generalized_swap_loop": "(ready: dict, options: dict = {}) -> dict",
    "compute_swap_loop": "(ready: dict, options: dict = {}) -> dict",
}

@pytest.mark.parametrize("name", TABLE_ORDER)
def test_signature_text(name):
    assert getattr(_zelpy, name).__doc__.splitlines()[0] == name + SIGNATURES[name]


RECIPE = {"from": "O", "oxidation": -2, "random_pickup": 3, "random_pickup_trial": 1,
          "modifications": [{"to": "N", "oxidation": -3, "count": 1}]}

# Calls the argument loader refuses before any wrapper code runs.
REFUSED_CALLS = [
    pytest.param("decode_candidate_assignment", (RECIPE, -1), {}, id="negative-unsigned"),
    pytest.param("decode_candidate_assignment", (RECIPE, 1.0), {}, id="float-for-integer"),
    pytest.param("decode_candidate_assignment", (RECIPE, 2**64), {}, id="unsigned-overflow"),
    pytest.param("decode_candidate_assignment", (RECIPE, "1"), {}, id="text-for-integer"),
    pytest.param("decode_candidate_assignment", (None, 1), {}, id="none-for-dict"),
    pytest.param("decode_candidate_assignment", ([("from", "O")], 1), {}, id="list-for-dict"),
    pytest.param("decode_candidate_assignment", (RECIPE,), {}, id="missing-argument"),
    pytest.param("decode_candidate_assignment", (RECIPE, 1), {"index": 1}, id="given-twice"),
    pytest.param("decode_candidate_assignment", (RECIPE, 1), {"offset": 1}, id="unknown-keyword"),
    pytest.param("decode_candidate_assignment_ld", (RECIPE, "1.0"), {}, id="text-for-real"),
    pytest.param("analyze_search_space", (None,), {}, id="none-ready"),
    pytest.param("analyze_search_space", (), {"model": {}}, id="wrong-keyword"),
    pytest.param("probe_swap_real_delta", ({}, -1, 0), {}, id="negative-site"),
    pytest.param("probe_swap_real_delta", ({}, 0, 1, 2**31), {}, id="factor-overflow"),
    pytest.param("probe_site_update_delta", ({}, "01", [1.0]), {}, id="text-as-index-list"),
    pytest.param("probe_site_update_delta", ({}, [0], [1.0], "Na"), {}, id="text-as-kind-list"),
    pytest.param("probe_site_update_delta", ({}, [0], [None]), {}, id="none-in-real-list"),
    pytest.param("probe_site_update_delta", ({}, 0, [1.0]), {}, id="integer-as-list"),
]


@pytest.mark.parametrize("name, args, kwargs", REFUSED_CALLS)
def test_argument_loading_refuses(name, args, kwargs):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        getattr(_zelpy, name)(*args, **kwargs)


def test_arguments_by_keyword_and_subclassed_dict():
    class Recipe(dict):
        pass

    by_position = _zelpy.decode_candidate_assignment(RECIPE, 2)
    assert _zelpy.decode_candidate_assignment(index=2, recipe=Recipe(RECIPE)) == by_position
    assert _zelpy.decode_candidate_assignment(RECIPE, True) == _zelpy.decode_candidate_assignment(RECIPE, 1)
