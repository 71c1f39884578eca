"""What the two example scripts share: the MPI world and periodic distances."""

import math
import os

# Set by the common MPI launchers to the number of processes they started.
LAUNCHER_SIZE_VARIABLES = ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_SIZE")


def launched_processes():
    """(variable, count) of the first launcher variable that names a process count, or (None, 1)."""
    for name in LAUNCHER_SIZE_VARIABLES:
        value = os.environ.get(name, "").strip()
        if value.isdigit() and int(value) > 0:
            return name, int(value)
    return None, 1


def open_world():
    """(communicator or None, size, rank): mpi4py's world when it is installed.

    Without mpi4py a process runs alone, unless a launcher started it as one
    of several: then every process would search the whole job by itself."""
    try:
        from mpi4py import MPI
    except ImportError as error:
        name, count = launched_processes()
        if count > 1:
            raise RuntimeError(f"this process is one of several started by an MPI launcher ({name}={count}), "
                               f"but mpi4py cannot be imported: {error}") from error
        return None, 1, 0
    comm = MPI.COMM_WORLD
    return comm, comm.Get_size(), comm.Get_rank()


def periodic_distance(lattice, a, b):
    """Shortest distance between two fractional positions over the 27 nearest images."""
    best = math.inf
    for i in (-1, 0, 1):
        for j in (-1, 0, 1):
            for k in (-1, 0, 1):
                f = (b["x"] - a["x"] + i, b["y"] - a["y"] + j, b["z"] - a["z"] + k)
                r = [f[0] * lattice["a"][n] + f[1] * lattice["b"][n] + f[2] * lattice["c"][n] for n in range(3)]
                best = min(best, math.sqrt(sum(x * x for x in r)))
    return best
