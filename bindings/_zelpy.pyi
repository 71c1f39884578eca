"""Python bindings for zel core"""

import collections.abc
import typing

def guide(arg0: dict, /) -> dict:
    """Guide input dictionary -> guide result (ready model, diagnostics). See docs/guide.md."""

def solve(arg0: dict, /) -> dict:
    """{"ready", "options", "runtime"} -> solve result. See docs/solve.md."""

def run(arg0: dict, /) -> dict:
    """{"guide", "solve", "runtime"} -> {"guide": guide result, "solve": solve result}. See docs/run.md."""

def parse_guider_text_file(arg0: str, /) -> dict:
    """Guider text file, as read. See docs/text_formats.md."""

def parse_add_sites_monte_carlo_spec(arg0: str, /) -> dict:
    """Add-sites Monte Carlo spec file. See docs/text_formats.md."""

def run_add_sites_monte_carlo(structure: dict, spec: dict, options: dict = {}) -> dict:
    """Place extra ions on a mesh by seeded Monte Carlo trials. See docs/optimisers.md."""

def parse_guider_text_to_guide_input(guider_path: str, base_dir: str = '') -> dict:
    """Guider text file (and the POSCAR it names) -> guide input dictionary. See docs/text_formats.md."""

def parse_guider_text_to_run_input(guider_path: str, base_dir: str = '') -> dict:
    """Guider text file -> run input dictionary with default solve options. See docs/text_formats.md."""

def compute_supercell_expansion(lattice: dict, n_atom_config: int, n_target_sites: int) -> dict:
    """Choose the repetitions along a, b, c closest to a target site count. See docs/steps.md."""

def compute_recipe_allocation(primitive_cellions: list, target_counts: list, supercell_exp: int, strict_no_added_sites: bool, recipes: list, charges: dict) -> dict:
    """Allocate recipes to cell ions. See docs/steps.md."""

def write_ready_file_text(ready: dict, options: dict = {}) -> str:
    """Ready model -> ready file text. See docs/steps.md."""

def write_poscar_text(ready: dict) -> str:
    """Ready model's primitive cell -> POSCAR text. See docs/steps.md."""

def decode_candidate_assignment(recipe: dict, index: int) -> dict:
    """Candidate index (exact, 1-based) -> assignment and labels. See docs/steps.md."""

def decode_candidate_assignment_ld(recipe: dict, index: typing.SupportsFloat | typing.SupportsIndex) -> dict:
    """Candidate index (extended precision) -> assignment and labels. See docs/steps.md."""

def parse_wyc_file(path: str) -> dict:
    """Wyc file of labelled symmetry operations. See docs/text_formats.md."""

def compute_add_ions(lattice: dict, existing_fractional: list, wyc_operations: list, n_to_add: int, options: dict = {}) -> dict:
    """Positions for added ions generated from symmetry operations. See docs/steps.md."""

def parse_wyc_file_to_symmetry_model(path: str, space_group: int) -> dict:
    """Wyc file -> symmetry dictionary of a guide input. See docs/text_formats.md."""

def combine_local_reductions(inputs: list) -> dict:
    """Per-rank local_reduction dictionaries -> global extremes, statistics and structures. See docs/reductions.md."""

def extract_local_reduction_scalars(summary: dict) -> dict:
    """One local_reduction dictionary -> its scalar part. See docs/reductions.md."""

def combine_local_reduction_scalars(inputs: list) -> dict:
    """Per-rank scalar parts -> global scalars. See docs/reductions.md."""

def probe_swap_real_delta(ready: dict, site_a: int, site_b: int, rg_find_factor: int = 1, chop_level: typing.SupportsFloat | typing.SupportsIndex = 8.0) -> dict:
    """Price the exchange of two sites through the energy cache. See docs/probes.md."""

def probe_site_update_delta(ready: dict, changed_indices: collections.abc.Sequence[int], new_oxidations: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], new_kinds: collections.abc.Sequence[str] = [], rg_find_factor: int = 1, chop_level: typing.SupportsFloat | typing.SupportsIndex = 8.0) -> dict:
    """Price a multi-site update through the energy cache, fresh and committed. See docs/probes.md."""

def analyze_search_space(ready: dict) -> dict:
    """Per-recipe candidate counts and the primary recipe. See docs/steps.md."""

def compute_generalized_swap_loop(ready: dict, options: dict = {}) -> dict:
    """Multi-start steepest descent over swaps within site groups. See docs/optimisers.md."""

def compute_swap_loop(ready: dict, options: dict = {}) -> dict:
    """Best- or first-improvement swaps within the recipe pools. See docs/optimisers.md."""
