"""Python code that runs while a dictionary is read: a value's __float__ or
__index__, or a mapping item's keys(), may clear or grow the very list being
read, or ask the program to stop. The readers see the list as it was when
they started, and an exit request reaches the caller unchanged."""

import collections.abc
import copy

import pytest

import _zelpy
from test_dicts import base_ready
from test_guide_dicts import IDENTITY, rocksalt_pair, with_fluorine
from test_guide_steps import CHARGES, IONS, TARGETS
from test_optimisers import STRUCTURE, pool_options, ready_model, spec
from test_reductions import sampled


class Hook:
    """A number whose conversion first runs `action` (once)."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def fire(self):
        action, self.action = self.action, None
        if action is not None:
            action()

    def __float__(self):
        self.fire()
        return float(self.value)

    def __index__(self):
        self.fire()
        return int(self.value)


class HookedMapping(collections.abc.Mapping):
    """A mapping whose keys() (which dict() calls first) runs `action` (once)."""

    def __init__(self, data, action):
        self.data, self.hook = data, Hook(0, action)

    def keys(self):
        self.hook.fire()
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def clear(items):
    items.clear()


def grow(items):
    # Far past the list's spare room, so its item array moves.
    items.extend([copy.deepcopy(items[-1]) for _ in range(1000)])


def at(root, path):
    for key in path:
        root = root[key]
    return root


def outcome(call, args):
    try:
        return "result", call(*args)
    except Exception as error:  # an exit request must not be caught here
        return "error", type(error), str(error)


def guide_input(change):
    def make():
        d = rocksalt_pair()
        change(d)
        return [d]
    return make


def mc_args():
    return [copy.deepcopy(STRUCTURE), spec(), {"random_seed": 3}]


def gsl_args(**options):
    return lambda: [ready_model(), pool_options(number_starts=1, max_steps_per_start=3, **copy.deepcopy(options))]


def allocation_args():
    return [copy.deepcopy(IONS), copy.deepcopy(TARGETS), 2, False, [{"from": "Li", "to": ["Li", "Mg"]}],
            copy.deepcopy(CHARGES)]


def add_ions_args():
    cube = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]}
    return [cube, [[0.0, 0.0, 0.0], [0.5, 0.5, 0.5]], [copy.deepcopy(IDENTITY), copy.deepcopy(IDENTITY)], 1,
            {"n_random_seeds": 3}]


def swap_loop_args():
    sites = [{"kind": "Li", "x": 0.0, "y": 0.0, "z": 0.0}, {"kind": "Na", "x": 0.5, "y": 0.5, "z": 0.5}]
    return [base_ready(), {"starting_sites": sites}]


# (function, arguments, where the list is among them, where the hooked number
# is inside its first item; None: hook the item itself, as a mapping)
READERS = {
    "ready-atoms": (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "atoms"), ("x",)),
    "ready-recipes": (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "recipes"), ("oxidation",)),
    "ready-modifications": (_zelpy.analyze_search_space, lambda: [base_ready()],
                            (0, "recipes", 0, "modifications"), ("count",)),
    "ready-species-counts": (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "poscar_species_counts"),
                             ("count",)),
    "ready-atoms-mapping": (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "atoms"), None),
    "guide-sites": (_zelpy.guide, guide_input(lambda d: None), (0, "structure", "sites"), ("y",)),
    "guide-entries": (_zelpy.guide, guide_input(lambda d: None), (0, "composition", "entries"), ("count",)),
    "guide-charges": (_zelpy.guide, guide_input(lambda d: None), (0, "charges", "values"), ("oxidation",)),
    "guide-charges-mapping": (_zelpy.guide, guide_input(lambda d: None), (0, "charges", "values"), None),
    "guide-operations": (_zelpy.guide, lambda: [with_fluorine(copy.deepcopy([IDENTITY, {"matrix": IDENTITY}]))],
                         (0, "symmetry", "wyc_operations"), (0, 0)),
    "allocation-ions": (_zelpy.compute_recipe_allocation, allocation_args, (0,), ("oxidation",)),
    "allocation-targets": (_zelpy.compute_recipe_allocation, allocation_args, (1,), ("count",)),
    "allocation-recipes": (_zelpy.compute_recipe_allocation, allocation_args, (4,), None),
    "add-ions-existing": (_zelpy.compute_add_ions, add_ions_args, (1,), (0,)),
    "add-ions-operations": (_zelpy.compute_add_ions, add_ions_args, (2,), (0, 0)),
    "reductions-inputs": (_zelpy.combine_local_reductions, lambda: [[sampled(0, -2.0, 1.0), sampled(1, -1.0, 2.0)]],
                          (0,), ("local_e_min",)),
    "reductions-inputs-mapping": (_zelpy.combine_local_reductions,
                                  lambda: [[sampled(0, -2.0, 1.0), sampled(1, -1.0, 2.0)]], (0,), None),
    "reductions-structure-sites": (_zelpy.combine_local_reductions, lambda: [[sampled(0, -2.0, 1.0)]],
                                   (0, 0, "local_best_structure", "sites"), ("x",)),
    "swap-loop-starting-sites": (_zelpy.compute_swap_loop, swap_loop_args, (1, "starting_sites"), ("z",)),
    "generalized-site-groups": (_zelpy.compute_generalized_swap_loop, gsl_args(), (1, "site_groups"), None),
    "generalized-site-indices": (_zelpy.compute_generalized_swap_loop, gsl_args(), (1, "site_groups", 0,
                                                                                 "site_indices"), ()),
    "generalized-element-charges": (_zelpy.compute_generalized_swap_loop, gsl_args(), (1, "element_charges"),
                                    ("oxidation",)),
    "generalized-site-charges": (_zelpy.compute_generalized_swap_loop,
                                 gsl_args(site_charges=[{"kind": "Li", "site_group": "cat", "oxidation": 2.5},
                                                        {"kind": "F", "site_group": "an", "oxidation": -1.5}]),
                                 (1, "site_charges"), ("oxidation",)),
    "monte-carlo-added-kinds": (_zelpy.run_add_sites_monte_carlo, mc_args, (1, "added_kinds"), ("n_added",)),
    "monte-carlo-neighbours": (_zelpy.run_add_sites_monte_carlo, mc_args, (1, "added_kinds", 0, "neighbor_kinds"),
                               ("dist_max",)),
}


def with_site_indices(args):
    # Site indices of the Mg sublattice of the 16-site model (the first eight).
    args[1]["site_groups"][0]["site_indices"] = list(range(8))
    return args


def hooked(make, list_path, value_path, mutate):
    """Arguments whose list at `list_path` is changed by `mutate` from inside
    the reading of its first item."""
    args = make()
    items = at(args, list_path)
    action = lambda: mutate(items)  # noqa: E731
    if value_path is None:
        items[0] = HookedMapping(items[0], action)
    elif value_path == ():
        items[0] = Hook(items[0], action)
    else:
        holder = at(items[0], value_path[:-1])
        holder[value_path[-1]] = Hook(holder[value_path[-1]], action)
    return args


def with_two_items(make, list_path):
    """The arguments of `make`, their list at `list_path` given a second item
    if it has one only: the reader must go on after the item that changes it."""
    def build():
        args = make()
        items = at(args, list_path)
        if len(items) == 1:
            items.append(copy.deepcopy(items[0]))
        return args
    return build


@pytest.mark.parametrize("mutate", [clear, grow])
@pytest.mark.parametrize("reader", READERS)
def test_a_list_changed_while_it_is_read_reads_as_it_was(reader, mutate):
    call, make, list_path, value_path = READERS[reader]
    if reader == "generalized-site-indices":
        make = (lambda m: lambda: with_site_indices(m()))(make)
    make = with_two_items(make, list_path)
    expected = outcome(call, make())
    assert outcome(call, hooked(make, list_path, value_path, mutate)) == expected


def own_row(make, row_path):
    """Arguments whose row at `row_path` empties itself while its first number is read."""
    args = make()
    row = at(args, row_path)
    row[0] = Hook(row[0], lambda: clear(row))
    return args


# Fixed-length rows are read item by item, each taken afresh, so a row that
# shrinks under the reader ends in IndexError at the first missing item.
@pytest.mark.parametrize("call, make, row_path, where", [
    (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "lattice", "a"), "ready.lattice.a[1]"),
    (_zelpy.analyze_search_space, lambda: [base_ready()], (0, "supercell_expansion"), "ready.supercell_expansion[1]"),
    (_zelpy.compute_add_ions, add_ions_args, (1, 0), "existing_fractional[0][1]"),
    (_zelpy.compute_add_ions, add_ions_args, (2, 0, 0), "wyc_operations[0][0][1]"),
    (_zelpy.guide, lambda: [with_fluorine(copy.deepcopy([IDENTITY]))], (0, "symmetry", "wyc_operations", 0, 1),
     "symmetry.wyc_operations[0][1][1]"),
], ids=["lattice", "expansion", "position", "operation-row", "guide-operation-row"])
def test_a_row_shortened_while_it_is_read_fails_at_the_missing_item(call, make, row_path, where):
    assert outcome(call, own_row(make, row_path)) == ("error", IndexError, f"list index out of range (at {where})")


class Stop:
    """A value whose every conversion protocol raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error

    def __int__(self):
        raise self.error

    def __bool__(self):
        raise self.error

    def keys(self):
        raise self.error

    def __iter__(self):
        raise self.error


def stopping_generator(error):
    raise error
    yield  # pragma: no cover


def ready_with(path, value):
    def make():
        d = base_ready()
        at(d, path[:-1])[path[-1]] = value
        return d
    return make


# (call taking the stopping value, what the value is read as)
CONVERSIONS = [
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("atoms", 0, "x"), v)()), id="real"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("lattice", "a", 1), v)()), id="real-in-sequence"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("rg_find_factor",), v)()), id="int"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("supercell_expansion", 2), v)()),
                 id="int-in-sequence"),
    pytest.param(lambda v: _zelpy.solve({"ready": base_ready(), "options": {"running_index_delta": v}}),
                 id="int64"),
    pytest.param(lambda v: _zelpy.solve({"ready": base_ready(), "options": {"local_enumeration_offset": v}}),
                 id="uint64"),
    pytest.param(lambda v: _zelpy.compute_generalized_swap_loop(ready_model(), {"seed": v}), id="uint32"),
    pytest.param(lambda v: _zelpy.solve({"ready": base_ready(), "options": {"verbose": v}}), id="flag"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("lattice",), v)()), id="dict"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("atoms", 0), v)()), id="dict-item"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("atoms",), v)()), id="list"),
]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("read", CONVERSIONS)
def test_an_exit_request_from_a_value_passes_unchanged(read, error):
    raised = error("from the value")
    with pytest.raises(error) as info:
        read(Stop(raised))
    assert info.value is raised


# Lists and lists of texts may also be given as iterables, which run Python
# code when they are walked.
ITERABLE_READS = [
    pytest.param(lambda v: _zelpy.guide(rocksalt_pair(recipes=[{"from": "Mg", "to": v}])), id="texts"),
    pytest.param(lambda v: _zelpy.analyze_search_space(ready_with(("atoms",), v)()), id="list"),
    pytest.param(lambda v: _zelpy.compute_swap_loop(base_ready(), {"starting_sites": v}), id="site-list"),
]


@pytest.mark.parametrize("read", ITERABLE_READS)
def test_an_exit_request_from_an_iterable_passes_unchanged(read):
    raised = KeyboardInterrupt("from the generator")
    with pytest.raises(KeyboardInterrupt) as info:
        read(stopping_generator(raised))
    assert info.value is raised
