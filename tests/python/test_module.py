import importlib
import sys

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
    assert names == [name for name in TABLE_ORDER if name in names]
    assert all(callable(getattr(_zelpy, name)) for name in names)
