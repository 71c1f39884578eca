"""What the two example scripts share: the MPI world and periodic distances."""

import math


def open_world():
    """(communicator or None, size, rank): mpi4py's world when it is installed."""
    try:
        from mpi4py import MPI
    except ImportError:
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
