"""Searches every Li/F co-substitution of a rock-salt MgO supercell.

The ready model (examples/mgo_li_f_ready.json) is a 2x2x1 supercell of the
conventional MgO cell, 16 Mg and 16 O sites, with two recipes: three Mg2+
become Li+ and three O2- become F-, so every configuration stays neutral
(560 x 560 = 313600 configurations, a few seconds).
The driver walks the primary recipe's candidates window by window, passing
each call's next_offset back until has_more is false, and prints the number
of configurations, the lowest and highest Ewald energies and the best one.

Run from the repository root:  .venv/bin/python examples/run_solve.py
"""

import json
import math
import pathlib
import sys
import time

import _zelpy

MODEL = pathlib.Path(__file__).resolve().parent / "mgo_li_f_ready.json"
HOST_KINDS = {"Mg", "O"}


def main():
    ready = json.loads(MODEL.read_text())
    options = {
        "local_enumeration_limit": 32,   # primary candidates per call
        "enumeration_save_memory": True,  # no per-configuration structures
        "swap_loop_enabled": False,       # report the enumeration alone
    }
    done_before = 0
    shown = [0.0]

    def show(event):
        now = time.monotonic()
        if event["stage"] in ("solve.nested", "solve.chunk") and now - shown[0] > 0.1:
            shown[0] = now
            done = done_before + event["processed_candidates"]
            print(f"\r  {done} configurations priced, primary candidates up to "
                  f"{event['next_offset']} of {event['available_count']}", end="", flush=True)

    offset = 0
    count, lowest, highest, best, worst = 0, math.inf, -math.inf, None, None
    while True:
        result = _zelpy.solve({"ready": ready, "options": {
            **options, "local_enumeration_offset": offset, "progress_callback": show}})
        table = result["energy_table"]
        count += table["count"]
        if table["count"] and table["min_e"] < lowest:
            lowest, best = table["min_e"], result["best"]
        if table["count"] and table["max_e"] > highest:
            highest, worst = table["max_e"], result["worst"]
        loop = result["local_enumeration_loop"]
        done_before = count
        offset = loop["next_offset"]
        if not loop["has_more"]:
            break
    print(f"\r  {count} configurations priced{' ' * 40}")

    expected = math.prod(e["jobsize_u64"] for e in result["search_space"]["entries"])
    print(f"configurations: {count} (search space {expected})")
    print(f"lowest energy:  {lowest:.6f} eV")
    print(f"highest energy: {highest:.6f} eV")
    print(f"spread:         {highest - lowest:.6f} eV")
    print(f"best structure ({best['label']}, {best['energy']:.6f} eV):")
    print_dopants(best["structure"])
    print(f"worst structure ({worst['label']}, {worst['energy']:.6f} eV):")
    print_dopants(worst["structure"])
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


def periodic_distance(lattice, a, b):
    """Shortest distance between two fractional positions over the 27 nearest images."""
    best = math.inf
    for i in (-1, 0, 1):
        for j in (-1, 0, 1):
            for k in (-1, 0, 1):
                f = (b["x"] - a["x"] + i, b["y"] - a["y"] + j, b["z"] - a["z"] + k)
                r = [f[0] * lattice["a"][n] + f[1] * lattice["b"][n] + f[2] * lattice["c"][n]
                     for n in range(3)]
                best = min(best, math.sqrt(sum(x * x for x in r)))
    return best


if __name__ == "__main__":
    sys.exit(main())
