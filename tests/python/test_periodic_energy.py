"""Every pricing is the periodic crystal's: the translation images of a defect
and the image factors 1 to 4 give one energy in every entry point, equal to an
independent Ewald sum of the periodic cell once the neutralising background
term is added."""

import itertools
import math

import numpy as np
import pytest

import _zelpy

K_E = 14.39964547058623  # e^2/(4 pi eps0), eV*angstrom
SAME = 1e-12  # one energy: doubles of one extended-precision sum, or of sums in other orders
REFERENCE = 1e-9  # against the independent sum, itself converged far below this


def project_alpha(lattice, n_sites):
    """The splitting parameter of the project's Ewald set-up."""
    volume = abs(np.linalg.det(lattice))
    return math.sqrt((n_sites * 0.70710678118654752444 / volume ** 2) ** (1 / 3) * math.pi)


def background(lattice, charges, alpha):
    """-pi k_e Q^2 / (2 V alpha^2): what a sum without the G = 0 term leaves
    out of a charged cell's energy in a neutralising background."""
    return -math.pi * K_E * sum(charges) ** 2 / (2 * abs(np.linalg.det(lattice)) * alpha ** 2)


def independent_ewald(lattice, fractional, charges):
    """Energy of the periodic cell in a neutralising background, in eV, by an
    Ewald sum of its own splitting with complete sphere cut-offs: real space
    within 1.5 times the smallest layer spacing (the minimum image and two
    layers of neighbours around it hold every such pair), reciprocal space to
    12 alpha."""
    cell = np.asarray(lattice, dtype=float)
    f = np.asarray(fractional, dtype=float)
    q = np.asarray(charges, dtype=float)
    volume = abs(np.linalg.det(cell))
    recip = 2 * math.pi * np.linalg.inv(cell).T  # rows b1, b2, b3
    r_cut = 1.5 * min(2 * math.pi / np.linalg.norm(recip, axis=1))
    alpha = 6.0 / r_cut
    g_cut = 12.0 * alpha

    delta = f[None, :, :] - f[:, None, :]
    delta -= np.round(delta)
    real = 0.0
    for shift in itertools.product(range(-2, 3), repeat=3):
        d = np.linalg.norm((delta + shift) @ cell, axis=2)
        i, j = np.nonzero((d > 1e-8) & (d < r_cut))
        real += sum(q[a] * q[b] * math.erfc(alpha * r) / r for a, b, r in zip(i, j, d[i, j]))
    real *= K_E / 2

    reach = [int(math.ceil(g_cut * np.linalg.norm(cell[d]) / (2 * math.pi))) for d in range(3)]
    m = np.array(list(itertools.product(*(range(-r, r + 1) for r in reach))), dtype=float)
    g = m @ recip
    g2 = np.einsum("ij,ij->i", g, g)
    keep = (g2 > 0) & (g2 < g_cut ** 2)
    g, g2 = g[keep], g2[keep]
    s = np.exp(1j * (g @ (f @ cell).T)) @ q
    recip_part = 2 * math.pi * K_E / volume * np.sum(np.exp(-g2 / (4 * alpha ** 2)) / g2 * np.abs(s) ** 2)
    self_part = -K_E * alpha / math.sqrt(math.pi) * np.sum(q ** 2)
    return real + recip_part + self_part + background(cell, q, alpha)


H_NACL = 2.82  # half the conventional edge of rock salt
H_ZNS = 2.705
# Primitive cells: (rows a, b, c; [(kind, charge, fractional)], the cation first, an anion second).
LATTICES = {
    "rock_salt": ([[0, H_NACL, H_NACL], [H_NACL, 0, H_NACL], [H_NACL, H_NACL, 0]],
                  [("Na", 1.0, (0, 0, 0)), ("Cl", -1.0, (0.5, 0.5, 0.5))]),
    "zinc_blende": ([[0, H_ZNS, H_ZNS], [H_ZNS, 0, H_ZNS], [H_ZNS, H_ZNS, 0]],
                    [("Zn", 2.0, (0, 0, 0)), ("S", -2.0, (0.25, 0.25, 0.25))]),
    "triclinic": ([[4.1, 0, 0], [0.7, 3.9, 0], [0.5, 0.9, 4.6]],
                  [("K", 1.0, (0, 0, 0)), ("F", -1.0, (0.45, 0.55, 0.5))]),
}
# What the defect does to (the cation, the anion) of one primitive cell.
CASES = {"charged": (1.0, 0.0), "neutral_pair": (1.0, -1.0)}


def supercell(name, n):
    """The n x n x n supercell's lattice rows and sites, cell-major."""
    cell, atoms = LATTICES[name]
    rows = [[n * x for x in row] for row in cell]
    sites = [{"kind": kind, "oxidation": q, "x": (p[0] + i) / n, "y": (p[1] + j) / n, "z": (p[2] + k) / n}
             for i, j, k in itertools.product(range(n), repeat=3) for kind, q, p in atoms]
    return rows, sites


def with_defect(sites, first, change):
    """The sites with the defect on the primitive cell whose cation is `first`."""
    out = [dict(s) for s in sites]
    for offset, dq in enumerate(change):
        if dq != 0.0:
            out[first + offset]["kind"] = "X%d" % offset
            out[first + offset]["oxidation"] += dq
    return out


def ready_of(rows, sites, factor):
    return {"lattice": dict(zip("abc", rows)), "supercell_expansion": [1, 1, 1], "rg_find_factor": factor,
            "chop_level": 8.0, "output_prefix": "p", "recipes": [],
            "atoms": [{k: s[k] for k in ("kind", "oxidation", "x", "y", "z")} for s in sites]}


def no_move_groups(ready):
    kind = ready["atoms"][0]["kind"]
    return {"site_groups": [{"name": "g", "source_kind": kind, "allowed": [kind]}],
            "element_charges": [{"kind": kind, "oxidation": ready["atoms"][0]["oxidation"]}],
            "number_starts": 1, "max_steps_per_start": 0}


# Each entry point's energy of the configuration it is handed, at a factor.
ENTRIES = {
    "solve": lambda ready, f: _zelpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})[
        "best"]["energy"],
    "probe_swap_real_delta": lambda ready, f: _zelpy.probe_swap_real_delta(ready, 0, 0, rg_find_factor=f)[
        "before_total"],
    "compute_swap_loop": lambda ready, f: _zelpy.compute_swap_loop(ready, {"rg_find_factor": f, "max_swap": 0})[
        "initial_total_energy"],
    "compute_generalized_swap_loop": lambda ready, f: _zelpy.compute_generalized_swap_loop(
        ready, dict(no_move_groups(ready), rg_find_factor=f))["initial_energy"],
}
FACTORS = [1, 2, 3, 4]


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("name", list(LATTICES))
def test_translation_images_and_factors_give_the_periodic_energy(name, n, case):
    rows, sites = supercell(name, n)
    per_cell = len(LATTICES[name][1])
    images = [with_defect(sites, c * per_cell, CASES[case]) for c in range(n ** 3)]
    # Every entry point at the lowest and highest factor on the first image;
    # the other images (all 8 of 2x2x2, a spread of 27) once each, the entry
    # points and factors taken in turn.
    others = range(1, len(images)) if n == 2 else (1, 3, 5, 9, 13, 21, 26)
    calls = [(0, entry, f) for entry in ENTRIES for f in (1, 4)]
    calls += [(i, list(ENTRIES)[k % len(ENTRIES)], FACTORS[(k + k // len(ENTRIES)) % 4])
              for k, i in enumerate(others)]
    energies = {(i, entry, f): ENTRIES[entry](ready_of(rows, images[i], f), f) for i, entry, f in calls}
    first = energies[(0, "solve", 1)]
    for key, energy in energies.items():
        assert energy == pytest.approx(first, rel=SAME), key

    charges = [s["oxidation"] for s in images[0]]
    fractional = [(s["x"], s["y"], s["z"]) for s in images[0]]
    expected = independent_ewald(rows, fractional, charges)
    with_background = first + background(rows, charges, project_alpha(rows, len(charges)))
    assert with_background == pytest.approx(expected, rel=REFERENCE)


def test_the_shipped_fault_cell_prices_the_crystal_at_factor_1():
    """2x2x2 conventional rock salt with one Mg on Na: -296.1078595844 eV at
    every factor, where factor 1 once gave a cluster's -276 to -277 eV."""
    conventional = [[5.64, 0, 0], [0, 5.64, 0], [0, 0, 5.64]]
    na = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
    cl = [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5), (0.5, 0.5, 0.5)]
    atoms = [("Na", 1.0, p) for p in na] + [("Cl", -1.0, p) for p in cl]
    sites = [{"kind": k, "oxidation": q, "x": (p[0] + i) / 2, "y": (p[1] + j) / 2, "z": (p[2] + l) / 2}
             for i, j, l in itertools.product(range(2), repeat=3) for k, q, p in atoms]
    rows = [[2 * x for x in row] for row in conventional]
    totals = set()
    for site in (0, 1, 9, 59):  # translation images of the primitive cell, across the supercell
        placed = with_defect(sites, site, (1.0,))
        totals.add(ENTRIES["solve"](ready_of(rows, placed, 1), 1))
    assert len(totals) == 1
    assert totals.pop() == pytest.approx(-296.1078595844, abs=1e-9)


def test_exhaustive_solve_at_factor_1_finds_the_periodic_minimum():
    """Two Mg on the eight Na of 2x2x2 primitive rock salt: the solve's best
    is the lowest of the 28 configurations' independent energies."""
    rows, sites = supercell("rock_salt", 2)
    ready = ready_of(rows, sites, 1)
    ready["recipes"] = [{"from": "Na", "oxidation": 1.0, "random_pickup": 8, "random_pickup_trial": 1,
                         "modifications": [{"to": "Mg", "oxidation": 2.0, "count": 2}]}]
    result = _zelpy.solve({"ready": ready, "options": {"swap_loop_enabled": False, "enumeration_exhaust_all": True}})
    summary = result["summary"]
    assert summary["global_count_total"] == 28
    fractional = [(s["x"], s["y"], s["z"]) for s in sites]
    cations = [k for k, s in enumerate(sites) if s["kind"] == "Na"]
    references = []
    for pair in itertools.combinations(cations, 2):
        charges = [2.0 if k in pair else s["oxidation"] for k, s in enumerate(sites)]
        references.append(independent_ewald(rows, fractional, charges)
                          - background(rows, charges, project_alpha(rows, len(charges))))
    assert summary["global_e_min"] == pytest.approx(min(references), rel=REFERENCE)
    assert result["best"]["energy"] == summary["global_e_min"]
    assert summary["global_e_max"] == pytest.approx(max(references), rel=REFERENCE)
    assert max(references) - min(references) > 0.1  # the placements differ


@pytest.mark.parametrize("name", list(LATTICES))
def test_monte_carlo_prices_the_periodic_energy_at_every_factor(name):
    """The anion sublattice, its cations added back with one of them doubly
    charged: wherever the Monte Carlo puts it, the same periodic energy."""
    n = 2
    rows, sites = supercell(name, n)
    cation, anion = LATTICES[name][1][0], LATTICES[name][1][1]
    anions = [s for s in sites if s["kind"] == anion[0]]
    host = {"title": "host", "lattice": dict(zip("abc", rows)), "sites": anions}
    cart = np.array([[s["x"], s["y"], s["z"]] for s in sites]) @ np.array(rows)
    nearest = min(np.linalg.norm(cart[0] - cart[k] + np.array(shift) @ np.array(rows))
                  for k in range(1, len(sites), 2) for shift in itertools.product((-1, 0, 1), repeat=3))
    cations = [cart[k] + np.array(shift) @ np.array(rows) for k in range(0, len(sites), 2)
               for shift in itertools.product((-1, 0, 1), repeat=3)]
    spacing = min(np.linalg.norm(cart[0] - c) for c in cations if np.linalg.norm(cart[0] - c) > 1e-6)
    near = [{"kind": anion[0], "doxidation": 0.0, "dist_min": nearest - 0.01, "dist_max": nearest + 0.01}]
    spec = {"add_meshes": [1 / n] * 3, "min_distance_between_added_sites": spacing - 0.01, "n_monte_carlo": 2,
            "monte_carlo_monitor_index": 1,
            "added_kinds": [{"kind": cation[0], "n_added": n ** 3 - 1, "oxidation": cation[1], "neighbor_kinds": near},
                            {"kind": "X", "n_added": 1, "oxidation": cation[1] + 1, "neighbor_kinds": near}]}
    energies = []
    for f in FACTORS:
        result = _zelpy.run_add_sites_monte_carlo(host, spec, {"rg_find_factor": f, "random_seed": f})
        assert result["success"] is True
        energies.append(result["best_energy"])
    assert energies == pytest.approx([energies[0]] * 4, rel=SAME)
    best = result["best_structure"]["sites"]
    assert len(best) == len(sites)
    charges = [s["oxidation"] for s in best]
    fractional = [(s["x"], s["y"], s["z"]) for s in best]
    with_background = energies[-1] + background(rows, charges, project_alpha(rows, len(charges)))
    assert with_background == pytest.approx(independent_ewald(rows, fractional, charges), rel=REFERENCE)
