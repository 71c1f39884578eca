"""Every runnable example of the reference runs, and every function has its section."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

import _zelpy

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGES = sorted((REPO / "docs").glob("*.md")) + [REPO / "README.md"]
RUNNABLE = re.compile(r"^```python runnable\n(.*?)^```$", re.S | re.M)


def runnable_blocks():
    for page in PAGES:
        text = page.read_text()
        for match in RUNNABLE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{page.relative_to(REPO)}:{line}")


@pytest.mark.parametrize("code", list(runnable_blocks()))
def test_runnable_block_runs(code, tmp_path):
    # A fresh interpreter per block, from the repository root; TMPDIR keeps any file a block
    # writes through tempfile inside pytest's own directory.
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True,
                          timeout=120, env={"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr


def test_every_page_opens_with_a_runnable_example():
    for page in PAGES:
        if page.name == "README.md":
            continue
        first_block = re.search(r"^```.*$", page.read_text(), re.M)
        assert first_block and first_block.group(0) == "```python runnable", page.name


def test_every_function_has_a_section():
    headings = "\n".join(re.findall(r"^#+ .*$", "\n".join(p.read_text() for p in PAGES), re.M))
    missing = [name for name in vars(_zelpy) if not name.startswith("_")
               and not re.search(rf"^#+ `{name}[`(]", headings, re.M)]
    assert missing == []


def documented_keys(page, heading, table):
    """First-column names of the table-th table in the section of page whose heading starts so."""
    lines = (REPO / "docs" / page).read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(r"#+ ", line)
                 and line.lstrip("#").strip().startswith(heading))
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("#")), len(lines))
    tables, rows = [], None
    for line in lines[start + 1:end] + [""]:
        if line.startswith("|"):
            rows = [] if rows is None else rows
            rows.append([cell.strip().strip("`") for cell in line.split("|")[1:-1]])
        elif rows is not None:
            tables.append(rows)
            rows = None
    header, _rule, *body = tables[table]
    # The names stand in the column headed "key" ("result key", "options key"), else the first.
    column = next((i for i, cell in enumerate(header) if cell.endswith("key")), 0)
    return [row[column] for row in body]


@pytest.fixture(scope="module")
def written():
    """One result of every kind whose keys the reference lists in the order they are written."""
    ready = json.loads((REPO / "examples" / "mgo_li_f_ready.json").read_text())
    events = []
    solved = _zelpy.solve({"ready": ready, "options": {"local_enumeration_limit": 2,
                                                        "progress_callback": events.append}})
    run_input = _zelpy.parse_guider_text_to_run_input(str(REPO / "tests" / "data" / "guider_runnable.txt"))
    ran = _zelpy.run(run_input)
    structure = {"title": "MgO", "lattice": ready["lattice"], "sites": [
        {k: atom[k] for k in ("kind", "x", "y", "z", "oxidation")} for atom in ready["atoms"]]}
    lattice = {"a": [4, 0, 0], "b": [0, 4, 0], "c": [0, 0, 4]}
    identity = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
    return {
        "solve": solved, "progress": events[0], "guide": ran["guide"],
        "diagnostics": ran["guide"]["diagnostics"], "run": ran,
        "local_reduction": solved["local_reduction"],
        "combined": _zelpy.combine_local_reductions([solved["local_reduction"]]),
        "swap_loop": _zelpy.compute_swap_loop(ready, {"max_swap": 1}),
        "generalized": _zelpy.compute_generalized_swap_loop(ready, {"number_starts": 1, "site_groups": [
            {"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}]}),
        "monte_carlo": _zelpy.run_add_sites_monte_carlo(structure, {
            "add_meshes": [0.5, 0.5, 0.5], "min_distance_between_added_sites": 1.0, "n_monte_carlo": 1,
            "monte_carlo_monitor_index": 1, "added_kinds": []}),
        "probe_swap": _zelpy.probe_swap_real_delta(ready, 0, 4),
        "probe_update": _zelpy.probe_site_update_delta(ready, [0], [1.0]),
        "expansion": _zelpy.compute_supercell_expansion(lattice, 2, 4),
        "allocation": _zelpy.compute_recipe_allocation([{"kind": "O", "n": 1}], [], 1, False, [],
                                                      {"values": []}),
        "add_ions": _zelpy.compute_add_ions(lattice, [], [identity], 0),
        "search_space": _zelpy.analyze_search_space(ready),
        "decoded": _zelpy.decode_candidate_assignment(ready["recipes"][0], 1),
        "guider_text": _zelpy.parse_guider_text_file(str(REPO / "tests" / "data" / "guider_runnable.txt")),
    }


KEY_TABLES = [
    ("solve.md", "Result dictionary", 0, "solve"),
    ("solve.md", "Progress dictionary", 0, "progress"),
    ("guide.md", "Guide result dictionary", 0, "guide"),
    ("guide.md", "Guide result dictionary", 1, "diagnostics"),
    ("run.md", "Run result dictionary", 0, "run"),
    ("reductions.md", "`combine_local_reductions", 0, "local_reduction"),
    ("reductions.md", "`combine_local_reductions", 1, "combined"),
    ("optimisers.md", "`compute_swap_loop", 1, "swap_loop"),
    ("optimisers.md", "`compute_generalized_swap_loop", 1, "generalized"),
    ("optimisers.md", "`run_add_sites_monte_carlo", 2, "monte_carlo"),
    ("probes.md", "`probe_swap_real_delta", 0, "probe_swap"),
    ("probes.md", "`probe_site_update_delta", 0, "probe_update"),
    ("probes.md", "Energy-cache counters", 0, "update_cache_stats"),
    ("steps.md", "`compute_supercell_expansion", 0, "expansion"),
    ("steps.md", "`compute_recipe_allocation", 1, "allocation"),
    ("steps.md", "`compute_add_ions", 1, "add_ions"),
    ("steps.md", "`analyze_search_space", 0, "search_space"),
    ("steps.md", "`decode_candidate_assignment(", 0, "decoded"),
    ("text_formats.md", "`parse_guider_text_file", 0, "guider_text"),
]


@pytest.mark.parametrize("page, heading, table, result", KEY_TABLES,
                         ids=[f"{case[0]}:{case[3]}" for case in KEY_TABLES])
def test_documented_result_keys_are_the_written_keys_in_order(written, page, heading, table, result):
    if result == "update_cache_stats":
        actual = list(written["probe_update"]["cache_stats"])
    else:
        actual = list(written[result])
    assert documented_keys(page, heading, table) == actual


class Recording(dict):
    """A dict that notes the keys the module reads from it, in reading order."""

    def __init__(self, *args):
        super().__init__(*args)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


SOLVE_OPTIONS = {
    "verbose": False, "create_recipe_strict_mode": False, "print_stablest_unstablest": False,
    "running_index_delta": 10000, "running_index_monitor": 10000, "local_enumeration_offset": 0,
    "local_enumeration_limit": 1, "local_enumeration_max_chunks": 1, "local_enumeration_stride": 1,
    "enumeration_exhaust_all": False, "enumeration_save_memory": True, "mpi_adaptive_stride_sync": False,
    "mpi_dynamic_chunking": False, "mpi_chunk_min": 512, "mpi_chunk_max": 20000,
    "mpi_scheduler_heartbeat": 16, "adaptive_stride_override_9": 0, "adaptive_stride_override_19": 0,
    "adaptive_stride_scale_secondary": True, "swap": False, "max_swap": 0, "swap_loop_enabled": False,
    "swap_loop_mode": 1, "swap_loop_seed_source": 1, "swap_loop_starting_sites": [],
    "progress_include_best_structure": False, "restart_recipe_filename": "", "progress_callback": None,
}
READY_FILE_OPTIONS = {
    "target_cpu_time_sec": 600, "running_index_delta": 0, "chop_level": 8, "verbose": 0,
    "create_recipe_strict_mode": 0, "print_stablest_unstablest": 1, "running_index_monitor": 10000,
    "swap": 1, "max_swap": 100, "restart_recipe_filename": "none", "n_energy_table_line": 1,
    "energy_table_default_line": "x", "output_prefix_suffix": "_001",
}
GENERALIZED_OPTIONS = {
    "number_starts": 1, "start_index_offset": 0, "start_index_stride": 1, "max_steps_per_start": 1,
    "random_shuffle_steps": 0, "rg_find_factor": 1, "chop_level": 8.0, "improvement_tol": 1e-12,
    "time_budget_sec": 0.0, "seed": 0,
    "site_groups": [{"name": "cation", "source_kind": "Mg", "allowed": ["Mg", "Li"]}],
    "element_charges": [], "site_charges": [],
}


def read_orders():
    """(page, heading, table, keys read) for every input table the reference lists in reading order."""
    ready = json.loads((REPO / "examples" / "mgo_li_f_ready.json").read_text())
    guider = str(REPO / "tests" / "data" / "guider_runnable.txt")
    lattice = {"a": [4, 0, 0], "b": [0, 4, 0], "c": [0, 0, 4]}
    cases = []

    def recorded(page, heading, table, value):
        record = Recording(value)
        cases.append((page, heading, table, record))
        return record

    recipe = ready["recipes"][0]
    modification = recorded("dictionaries.md", "Ready model", 2, recipe["modifications"][0])
    recipe_rec = recorded("dictionaries.md", "Ready model", 1, {**recipe, "modifications": [modification]})
    ready_rec = recorded("dictionaries.md", "Ready model", 0, {**ready, "recipes": [recipe_rec]})
    options = recorded("solve.md", "Options dictionary", 0, SOLVE_OPTIONS)
    runtime = recorded("dictionaries.md", "Runtime", 0, {"use_mpi": False, "world_size": 1, "rank": 0})
    _zelpy.solve(recorded("solve.md", "`solve`: enumerate", 0,
                          {"ready": ready_rec, "options": options, "runtime": runtime}))

    guide_input = _zelpy.parse_guider_text_to_guide_input(guider)
    plain = guide_input["structure"]
    structure = recorded("dictionaries.md", "Structure", 0, {
        **plain, "lattice": recorded("dictionaries.md", "Lattice", 0, plain["lattice"]),
        "sites": [recorded("dictionaries.md", "Site", 0, plain["sites"][0])] + plain["sites"][1:]})
    guide_rec = recorded("guide.md", "Guide input dictionary", 0, {
        **guide_input, "structure": structure,
        "composition": recorded("guide.md", "Guide input dictionary", 1, guide_input["composition"]),
        "recipes": [recorded("dictionaries.md", "Recipe (guide input)", 0, guide_input["recipes"][0])]
        + guide_input["recipes"][1:],
        "symmetry": recorded("guide.md", "Guide input dictionary", 2, guide_input["symmetry"]),
        "options": recorded("guide.md", "Guide input dictionary", 3, guide_input["options"])})
    _zelpy.run(recorded("run.md", "Run input dictionary", 0, {
        "guide": guide_rec, "solve": {"max_swap": 0}, "runtime": {}}))

    local = _zelpy.solve({"ready": ready, "options": {"local_enumeration_limit": 1}})["local_reduction"]
    _zelpy.combine_local_reductions([recorded("reductions.md", "`combine_local_reductions", 0, local)])
    _zelpy.write_ready_file_text(ready, recorded("steps.md", "`write_ready_file_text", 0, READY_FILE_OPTIONS))
    _zelpy.compute_add_ions(lattice, [], [[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]], 0, recorded(
        "steps.md", "`compute_add_ions", 0, {"shell_width": 1.0, "wyc_identity_length": 0.2,
                                             "abc_weights": [2, 2, 1], "n_random_seeds": 1, "random_seed": 0}))
    _zelpy.compute_swap_loop(ready, recorded("optimisers.md", "`compute_swap_loop", 0, {
        "mode": 1, "max_swap": 1, "rg_find_factor": 1, "chop_level": 8.0, "starting_sites": []}))
    _zelpy.compute_generalized_swap_loop(ready, recorded(
        "optimisers.md", "`compute_generalized_swap_loop", 0, GENERALIZED_OPTIONS))
    spec = {"add_meshes": [0.5, 0.5, 0.5], "min_distance_between_added_sites": 1.0, "n_monte_carlo": 1,
            "monte_carlo_monitor_index": 1, "added_kinds": []}
    _zelpy.run_add_sites_monte_carlo(
        {"title": "t", "lattice": lattice, "sites": []},
        recorded("optimisers.md", "`run_add_sites_monte_carlo", 0, spec),
        recorded("optimisers.md", "`run_add_sites_monte_carlo", 1,
                 {"random_seed": 0, "rg_find_factor": 1, "chop_level": 8.0}))
    return [(page, heading, table, record.read) for page, heading, table, record in cases]


# Keys the tables list as alternative spellings: when the first is given the second is not read.
ALTERNATIVES = {"from_kind", "kind"}


def test_documented_input_keys_are_read_in_that_order():
    for page, heading, table, read in read_orders():
        # A key read several times in a row (a sequence indexed item by item) counts once.
        read = [key for i, key in enumerate(read) if i == 0 or read[i - 1] != key]
        documented = [key for key in documented_keys(page, heading, table)
                      if key not in ALTERNATIVES or key in read]
        assert documented == read, (page, heading, table)
