"""Inputs and helpers that several test modules share."""
import os
import signal
import subprocess

import pytest


@pytest.fixture(autouse=True)
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in every test and in the processes it
    starts, also when the suite itself was started with SIGINT ignored (a job
    in the background of a shell without job control), which Python keeps:
    the interrupt tests would then wait for a signal that nothing takes."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


# Guide inputs

ROCKSALT_SITES = [
    ("Mg", (0.0, 0.0, 0.0)), ("Mg", (0.5, 0.5, 0.0)), ("Mg", (0.5, 0.0, 0.5)), ("Mg", (0.0, 0.5, 0.5)),
    ("O", (0.5, 0.0, 0.0)), ("O", (0.0, 0.5, 0.0)), ("O", (0.0, 0.0, 0.5)), ("O", (0.5, 0.5, 0.5)),
]


def rocksalt_guide_input(n_target_sites=16, entries=(("Mg", 7), ("Li", 1), ("O", 7), ("F", 1)),
                         lengths=(4.1, 4.2, 4.3), title="MgO", options=None):
    """Conventional rock salt, slightly orthorhombic so that few configurations tie;
    Li on the Mg pool and F on the O pool."""
    return {
        "structure": {
            "title": title,
            "lattice": {"a": [lengths[0], 0.0, 0.0], "b": [0.0, lengths[1], 0.0], "c": [0.0, 0.0, lengths[2]]},
            "sites": [{"kind": k, "x": p[0], "y": p[1], "z": p[2]} for k, p in ROCKSALT_SITES],
            "fractional_coordinates": True,
        },
        "composition": {"n_target_sites": n_target_sites,
                        "entries": [{"kind": k, "count": n} for k, n in entries]},
        "charges": {"values": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "Li", "oxidation": 1.0},
                               {"kind": "O", "oxidation": -2.0}, {"kind": "F", "oxidation": -1.0}]},
        "recipes": [{"from": "Mg", "to": ["Mg", "Li"]}, {"from": "O", "to": ["O", "F"]}],
        "options": dict(options or {}),
    }


IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
INVERSION = [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0]]


def rocksalt_pair(**extra):
    """MgO pair in a 4 A cube; F is wanted but has no site, so sites must be added."""
    d = {
        "structure": {
            "title": "MgO",
            "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
            "sites": [{"kind": "Mg", "x": 0.0, "y": 0.0, "z": 0.0},
                      {"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5}],
        },
        "composition": {"n_target_sites": 2, "entries": [{"kind": "Mg", "count": 1}, {"kind": "O", "count": 1}]},
        "charges": {"values": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "O", "oxidation": -2.0}]},
        "recipes": [],
        "options": {"skip_rg_optimization": True},
    }
    d.update(extra)
    return d


def with_fluorine(operations):
    d = rocksalt_pair(symmetry={"space_group": 221, "wyc_operations": operations})
    d["composition"]["entries"].append({"kind": "F", "count": 1})
    d["charges"]["values"].append({"kind": "F", "oxidation": -1.0})
    d["options"]["n_random_seeds"] = 3
    return d


class LyingList(list):
    """A list that claims far more items than it holds."""

    def __len__(self):
        return 2**62


# Ready models and optimiser settings

def ready_model(rg=2, chop=8.0, recipes=None):
    """Conventional rock-salt cell, 2x1x1 (16 sites), slightly orthorhombic;
    by default the canonical state puts both Li and both F on the first pool sites."""
    atoms = [("Mg", 2.0, (0, 0, 0)), ("Mg", 2.0, (0.5, 0.5, 0)), ("Mg", 2.0, (0.5, 0, 0.5)),
             ("Mg", 2.0, (0, 0.5, 0.5)), ("O", -2.0, (0.5, 0, 0)), ("O", -2.0, (0, 0.5, 0)),
             ("O", -2.0, (0, 0, 0.5)), ("O", -2.0, (0.5, 0.5, 0.5))]
    if recipes is None:
        recipes = [
            {"from": "Mg", "oxidation": 2.0, "random_pickup": 8, "random_pickup_trial": 1,
             "modifications": [{"to": "Li", "oxidation": 1.0, "count": 2}]},
            {"from": "O", "oxidation": -2.0, "random_pickup": 8, "random_pickup_trial": 1,
             "modifications": [{"to": "F", "oxidation": -1.0, "count": 2}]},
        ]
    return {"lattice": {"a": [4.1, 0, 0], "b": [0, 4.2, 0], "c": [0, 0, 4.3]},
            "supercell_expansion": [2, 1, 1], "rg_find_factor": rg, "chop_level": chop,
            "output_prefix": "MgO", "recipes": recipes,
            "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]} for k, q, p in atoms]}


# Li as a +3 ion: the canonical Li pair next to each other is far from optimal.
CHARGES = {"Mg": 2.0, "Li": 3.0, "O": -2.0, "F": -1.0}


def pool_options(**extra):
    options = {
        "site_groups": [{"name": "cat", "source_kind": "Mg", "allowed": ["Mg", "Li"]},
                        {"name": "an", "source_kind": "O", "allowed": ("O", "F")}],
        "element_charges": [{"kind": k, "oxidation": q} for k, q in CHARGES.items()],
    }
    options.update(extra)
    return options


# Cubic 6 angstrom cell: Mg at the origin, O on the three edges.
STRUCTURE = {"title": "cell", "lattice": {"a": [6.0, 0, 0], "b": [0, 6.0, 0], "c": [0, 0, 6.0]},
             "sites": [{"kind": "Mg", "x": 0, "y": 0, "z": 0, "oxidation": 2.0},
                       {"kind": "O", "x": 0.5, "y": 0, "z": 0, "oxidation": -2.0},
                       {"kind": "O", "x": 0, "y": 0.5, "z": 0, "oxidation": -2.0},
                       {"kind": "O", "x": 0, "y": 0, "z": 0.5, "oxidation": -2.0}]}


def spec(**keys):
    base = {"add_meshes": [0.25, 0.25, 0.25], "min_distance_between_added_sites": 2.5, "n_monte_carlo": 4,
            "monte_carlo_monitor_index": 2,
            "added_kinds": [{"kind": "Li", "n_added": 2, "oxidation": 1.0,
                             "neighbor_kinds": [{"kind": "O", "doxidation": 0.0, "dist_min": 1.4,
                                                 "dist_max": 2.0}]}]}
    base.update(keys)
    return base


# Jobs under mpiexec

# A hung collective must fail the test, not the whole run.
RANK_TIMEOUT_SEC = 60


def run_to_end(command, env):
    """(stdout, stderr, exit code); a run past the timeout fails the test, and
    its whole process group goes with it, ranks stuck in a collective included."""
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as child:
        try:
            out, err = child.communicate(timeout=RANK_TIMEOUT_SEC)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            pytest.fail(f"ranks did not finish within {RANK_TIMEOUT_SEC} s: {command}")
    return out, err, child.returncode
