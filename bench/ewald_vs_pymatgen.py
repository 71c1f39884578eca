"""Times the full Ewald sum of rock-salt supercells against pymatgen's EwaldSummation.

Not run by CI. Needs the installed module and, for the comparison, pymatgen
(pip install pymatgen). Both sides run on one core at their own default
accuracy (the same splitting and 1e-12 truncation); our side at its
converged image factor. Usage: python bench/ewald_vs_pymatgen.py [n ...]
with n the supercell repeats of the 8-site cell (default 2 4 5 8).
"""

import os
import sys
import time

# One core on both sides: numpy's BLAS threads read these at import.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import _zelpy  # noqa: E402

A = 5.64
CELL = [("Na", (0.0, 0.0, 0.0)), ("Na", (0.0, 0.5, 0.5)), ("Na", (0.5, 0.0, 0.5)), ("Na", (0.5, 0.5, 0.0)),
        ("Cl", (0.5, 0.0, 0.0)), ("Cl", (0.0, 0.5, 0.0)), ("Cl", (0.0, 0.0, 0.5)), ("Cl", (0.5, 0.5, 0.5))]
CHARGES = {"Na": 1.0, "Cl": -1.0}


def guide_input(n, options):
    return {
        "structure": {"title": "NaCl", "lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
                      "sites": [{"kind": k, "x": p[0], "y": p[1], "z": p[2]} for k, p in CELL],
                      "fractional_coordinates": True},
        "composition": {"n_target_sites": 8 * n**3,
                        "entries": [{"kind": "Na", "count": 4 * n**3}, {"kind": "Cl", "count": 4 * n**3}]},
        "charges": {"values": [{"kind": k, "oxidation": q} for k, q in CHARGES.items()]},
        "recipes": [],
        "supercell_expansion": [n, n, n],
        "options": {"chop_level": 8, **options},
    }


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        value = call()
        best = min(best, time.perf_counter() - start)
    return best, value


def our_energy(n, repeats):
    """Seconds of one evaluation at the converged factor (a guide that fixes the
    factor, less the same guide without the evaluation) and the total."""
    rg = _zelpy.guide(guide_input(n, {}))["diagnostics"]["rg_find_factor"]
    fixed = guide_input(n, {"fixed_rg_find_factor": rg})
    skipped = guide_input(n, {"fixed_rg_find_factor": rg, "skip_ewald_evaluation": True})
    with_sum, result = best_of(repeats, lambda: _zelpy.guide(fixed))
    without_sum, _ = best_of(repeats, lambda: _zelpy.guide(skipped))
    line = next(m for m in result["diagnostics"]["messages"] if m.startswith("RGFindFactor="))
    total = float(line.split("total_e=")[1].split()[0])
    return rg, with_sum - without_sum, total


def pymatgen_energy(n, repeats):
    from pymatgen.analysis.ewald import EwaldSummation
    from pymatgen.core import Lattice, Structure

    cell = Structure(Lattice.cubic(A), [k for k, _ in CELL], [p for _, p in CELL])
    cell.add_oxidation_state_by_element(CHARGES)
    supercell = cell * (n, n, n)
    return best_of(repeats, lambda: EwaldSummation(supercell).total_energy)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [2, 4, 5, 8]
    try:
        import pymatgen  # noqa: F401
        have_pymatgen = True
    except ImportError:
        have_pymatgen = False
        print("pymatgen is not installed: timing our side only")
    print(f"{'sites':>6} {'rg':>3} {'ours_s':>10} {'pymatgen_s':>11} {'ratio':>7} {'ours_eV':>20} {'pymatgen_eV':>20}")
    for n in sizes:
        repeats = 3 if n < 8 else 1
        rg, ours, total = our_energy(n, repeats)
        if have_pymatgen:
            theirs, their_total = pymatgen_energy(n, repeats)
            print(f"{8 * n**3:>6} {rg:>3} {ours:>10.4f} {theirs:>11.4f} {theirs / ours:>7.2f} "
                  f"{total:>20.10f} {their_total:>20.10f}")
        else:
            print(f"{8 * n**3:>6} {rg:>3} {ours:>10.4f} {'-':>11} {'-':>7} {total:>20.10f} {'-':>20}")


if __name__ == "__main__":
    main()
