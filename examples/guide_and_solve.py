"""From a user's own files to the extremes of every configuration.

examples/mgo_conventional.vasp is the conventional rock-salt MgO cell as ase
writes it (Cartesian coordinates); examples/mgo_li_f_guider.txt asks for a
32-site supercell in which three Mg2+ become Li+ and three O2- become F-, a
co-substitution that stays neutral without vacancies. The script runs the
guide on these files, then solves the whole search space (560 x 560 = 313600
configurations) and prints the number of configurations, the lowest and
highest Ewald energies and the best structure. The lowest energy belongs to
several symmetry images of one arrangement; which image a search reports
depends on the last bits of rounding, so the best structure is printed by what
its images share: its substituted sites and the distances between them.

One process:   .venv/bin/python examples/guide_and_solve.py
MPI ranks:     mpiexec -n 4 .venv/bin/python -m mpi4py examples/guide_and_solve.py
Each rank walks its own slice of the candidates; the per-rank results are
gathered and combined, and rank 0 prints the same report as one process.
"""

import math
import pathlib
import sys

import _zelpy
from example_support import open_world, periodic_distance

GUIDER = pathlib.Path(__file__).resolve().parent / "mgo_li_f_guider.txt"
HOST_KINDS = {"Mg", "O"}


def main():
    comm, size, rank = open_world()
    guided = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(GUIDER)))
    ready = guided["ready"]
    result = _zelpy.solve({
        "ready": ready,
        "options": {
            "enumeration_exhaust_all": True,   # this rank's whole slice in one call
            "enumeration_save_memory": True,   # no per-configuration structures
            "swap_loop_enabled": False,        # report the enumeration alone
        },
        "runtime": {"use_mpi": size > 1, "world_size": size, "rank": rank},
    })
    reductions = [result["local_reduction"]]
    if comm is not None and size > 1:
        reductions = [r for gathered in comm.allgather(reductions) for r in gathered]
    combined = _zelpy.combine_local_reductions(reductions)
    if rank != 0:
        return 0

    diagnostics = guided["diagnostics"]
    print(f"guide: {len(ready['atoms'])} sites per cell, supercell {diagnostics['supercell_expansion']}, "
          f"image factor {diagnostics['rg_find_factor']}")
    for recipe in ready["recipes"]:
        changes = ", ".join(f"{m['count']} {m['to']}" for m in recipe["modifications"])
        print(f"  pool {recipe['from']} of {recipe['random_pickup']} sites: {changes or 'unchanged'}")
    count = combined["global_energy_table"]["count"]
    expected = math.prod(e["jobsize_u64"] for e in result["search_space"]["entries"])
    print(f"configurations: {count} (search space {expected})")
    print(f"lowest energy:  {combined['global_e_min']:.6f} eV")
    print(f"highest energy: {combined['global_e_max']:.6f} eV")
    print_dopant_distances("best structure", combined["global_best_structure"])
    return 0 if count == expected else 1


def print_dopant_distances(title, structure):
    """The substituted sites of a structure and their distances, pair by pair of kinds."""
    dopants = [s for s in structure["sites"] if s["kind"] not in HOST_KINDS]
    kinds = sorted({s["kind"] for s in dopants})
    print(f"{title}: " + ", ".join(f"{sum(s['kind'] == k for s in dopants)} {k}" for k in kinds))
    for i, first in enumerate(kinds):
        for second in kinds[i:]:
            distances = sorted(periodic_distance(structure["lattice"], a, b)
                               for n, a in enumerate(dopants) for m, b in enumerate(dopants)
                               if a["kind"] == first and b["kind"] == second and (first != second or n < m))
            print(f"    {first}-{second} distances: " + ", ".join(f"{d:.3f}" for d in distances) + " A")


if __name__ == "__main__":
    sys.exit(main())
