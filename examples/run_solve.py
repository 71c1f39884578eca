"""Searches every Li/F co-substitution of a rock-salt MgO supercell.

The ready model (examples/mgo_li_f_ready.json) is a 2x2x1 supercell of the
conventional MgO cell, 16 Mg and 16 O sites, with two recipes: three Mg2+
become Li+ and three O2- become F-, so every configuration stays neutral
(560 x 560 = 313600 configurations, a few seconds).
Each process walks its slice of the primary recipe's candidates window by
window, passing each call's next_offset back until has_more is false; the
per-call reductions of all processes are combined, and the first process
prints the number of configurations, the lowest and highest Ewald energies
and the best and worst configurations.

Run from the repository root:  .venv/bin/python examples/run_solve.py
On four processes:  mpiexec -n 4 .venv/bin/python -m mpi4py examples/run_solve.py
"""

import json
import math
import pathlib
import sys
import time

import _zelpy
from example_support import open_world, periodic_distance

MODEL = pathlib.Path(__file__).resolve().parent / "mgo_li_f_ready.json"
HOST_KINDS = {"Mg", "O"}


def main():
    comm, size, rank = open_world()
    ready = json.loads(MODEL.read_text())
    options = {
        # Windows of 20 start at the same candidates on 1, 2, 4, 5, 7 or 8
        # processes, so those runs price every configuration bit for bit alike.
        "local_enumeration_limit": 20,
        "enumeration_save_memory": True,  # no per-configuration structures
        "swap_loop_enabled": False,       # report the enumeration alone
    }
    runtime = {"use_mpi": size > 1, "world_size": size, "rank": rank}
    who = f"rank 0 of {size}: " if size > 1 else ""  # only rank 0 shows its progress
    done_before = 0
    shown = [0.0]

    def show(event):
        now = time.monotonic()
        if event["stage"] in ("solve.nested", "solve.chunk") and now - shown[0] > 0.1:
            shown[0] = now
            done = done_before + event["processed_candidates"]
            print(f"\r  {who}{done} configurations priced, primary candidates up to "
                  f"{event['next_offset']} of {event['available_count']}", end="", flush=True)

    offset = 0
    reductions = []
    while True:
        result = _zelpy.solve({"ready": ready, "runtime": runtime, "options": {
            **options, "local_enumeration_offset": offset, **({"progress_callback": show} if rank == 0 else {})}})
        reductions.append(result["local_reduction"])
        done_before += result["energy_table"]["count"]
        loop = result["local_enumeration_loop"]
        offset = loop["next_offset"]
        if not loop["has_more"]:
            break
    if rank == 0:
        print(f"\r  {who}{done_before} configurations priced{' ' * 40}")

    # Rank order, and each rank's calls in order, is the candidate order of a
    # single process: ties go to the same configuration.
    if comm is not None:
        reductions = [r for ranks in comm.gather(reductions, root=0) or [] for r in ranks]
    code = 0
    if rank == 0:
        code = report(ready, result["search_space"]["entries"], _zelpy.combine_local_reductions(reductions))
    return comm.bcast(code, root=0) if comm is not None else code


def report(ready, entries, combined):
    """Prints the combined search; 0 when it priced the whole space."""
    count = combined["global_energy_table"]["count"]
    lowest, highest = combined["global_e_min"], combined["global_e_max"]
    expected = math.prod(e["jobsize_u64"] for e in entries)
    prefix = ready["output_prefix"]
    print(f"configurations: {count} (search space {expected})")
    print(f"lowest energy:  {lowest:.6f} eV")
    print(f"highest energy: {highest:.6f} eV")
    print(f"spread:         {highest - lowest:.6f} eV")
    print(f"best structure ({prefix}::best, {lowest:.6f} eV):")
    print_dopants(combined["global_best_structure"])
    print(f"worst structure ({prefix}::worst, {highest:.6f} eV):")
    print_dopants(combined["global_worst_structure"])
    return 0 if count == expected else 1


def print_dopants(structure):
    """Lists the substituted sites and the Li-F distances of a structure."""
    lattice = structure["lattice"]
    dopants = sorted((s for s in structure["sites"] if s["kind"] not in HOST_KINDS),
                     key=lambda s: (s["kind"], s["x"], s["y"], s["z"]))
    for site in dopants:
        print(f"    {site['kind']:<2} {site['oxidation']:+.0f}  "
              f"{site['x']:.4f} {site['y']:.4f} {site['z']:.4f}")
    pairs = [(a, b) for a in dopants for b in dopants if a["kind"] == "Li" and b["kind"] == "F"]
    distances = sorted(periodic_distance(lattice, a, b) for a, b in pairs)
    print("    Li-F distances: " + ", ".join(f"{d:.3f}" for d in distances) + " A")


if __name__ == "__main__":
    sys.exit(main())
