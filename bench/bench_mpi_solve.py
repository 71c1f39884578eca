"""Speed-up of an exhaust-all solve over MPI ranks, with static slices and
with dynamic chunk scheduling.

The model is the shipped MgO example with four Li+ and four F- (1820 x 1820
= 3,312,400 configurations, over ten seconds on one rank). Every run prices
the whole space; the table gives wall seconds from a barrier before the
solve to a barrier after it, configurations per second, and the speed-up
over one rank of the same mode, each the fastest of two runs.

Run from the repository root:  .venv/bin/python bench/bench_mpi_solve.py [ranks ...]
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BASE = {"enumeration_exhaust_all": True, "enumeration_save_memory": True, "swap_loop_enabled": False}
MODES = {
    "static": {},
    # Chunks of 16 primary candidates (16 x 1820 energies, about a tenth of a
    # second): few exchanges, and a short tail when the slice runs out.
    "dynamic": {"mpi_dynamic_chunking": True, "local_enumeration_limit": 16, "mpi_chunk_min": 16,
                "mpi_chunk_max": 16},
    # The default limits: chunks of at least 512 primary candidates, so the
    # last ranks served wait at the end of the slice.
    "default": {"mpi_dynamic_chunking": True},
}


def model():
    ready = json.loads((ROOT / "examples" / "mgo_li_f_ready.json").read_text())
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = 4
    return ready


def worker(mode):
    from mpi4py import MPI

    import _zelpy

    comm = MPI.COMM_WORLD
    request = {"ready": model(), "options": {**BASE, **MODES[mode]},
               "runtime": {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}}
    comm.Barrier()
    start = time.perf_counter()
    result = _zelpy.solve(request)
    comm.Barrier()
    seconds = time.perf_counter() - start
    counts = comm.gather(result["energy_table"]["count"], root=0)
    if comm.Get_rank() == 0:
        print(json.dumps({"seconds": seconds, "count": sum(counts)}))


def measure(mode, ranks, repeats=2):
    """The fastest of `repeats` runs: other processes on the machine only
    ever slow a run down."""
    command = [sys.executable, __file__, "--worker", mode]
    if ranks > 1:
        command = [shutil.which("mpiexec"), "-n", str(ranks)] + command
    runs = []
    for _ in range(repeats):
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return min(runs, key=lambda run: run["seconds"])


def main(rank_counts):
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'mode':<8} {'ranks':>5} {'seconds':>9} {'configs/s':>12} {'speed-up':>9}")
    for mode in MODES:
        one = None
        for ranks in rank_counts:
            run = measure(mode, ranks)
            one = one or run["seconds"]
            assert run["count"] == 1820 * 1820, run
            print(f"{mode:<8} {ranks:>5} {run['seconds']:>9.2f} {run['count'] / run['seconds']:>12.0f} "
                  f"{one / run['seconds']:>9.2f}", flush=True)
    print(f"load average after:  {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2])
    else:
        main([int(n) for n in sys.argv[1:]] or [1, 2, 4])
