// The solve's two collective hooks, over a duplicate of mpi4py's COMM_WORLD
// that each solve call makes for itself: rank 0's adaptive stride for every
// rank, and chunks of the primary slice handed out by rank 0. A rank that
// stops says so in its next exchange and first sends every other rank a
// notice, which their cancel check picks up mid-window. A rank that stops
// (interrupted or on its own) while it waits for a peer that does not come
// leaves the exchange after a grace period, with a notice that it left,
// which ends the exchange for the others too.
#pragma once

#include <cstdint>
#include <functional>

#include "core/solve/solve_records.hpp"

namespace zel::bindings {

// Installs the hooks the options ask for (mpi_adaptive_stride_sync,
// mpi_dynamic_chunking) over one world shared by all of them, and wraps the
// cancel check so that it first raises zel::PeerStopPending when another
// rank has sent its stop notice. Nothing is installed when the world has one
// rank, or when mpi4py cannot be imported in a process that is alone. A
// process that an MPI launcher started as one of several (PMI_SIZE,
// OMPI_COMM_WORLD_SIZE or PMIX_SIZE above 1), or whose runtime world_size is
// above 1, fails instead, with a RuntimeError naming the import error. Any
// other Python error of opening the world passes through.
//
// The world is COMM_WORLD duplicated for this call (collectively: the wait
// answers Ctrl-C), freed when the hooks go unless the solve stopped; then it
// is kept, so that nothing still on its way can reach a later solve. Every
// wait of an exchange polls for signals and stop notices: no rank blocks
// where Ctrl-C cannot reach it. The stride hook,
// make_mpi_adaptive_stride_sync_callback, waits until every rank has entered
// the exchange, then gathers all ranks' strides, stop flags and search
// fingerprints and returns rank 0's stride. The chunk hook,
// make_mpi_dynamic_chunk_sync_callback, waits the same way, then gathers all
// ranks' requests; rank 0 serves them in rank order from a counter that
// starts, for each solve call, at rank 0's offset of the first exchange, and
// sends every rank the assignments. A stop or ranks that disagree on their
// search end the exchange after the gathering, on every rank alike, and no
// further exchange is made.
void install_mpi_hooks(zel::SolveOptions& options, int runtime_world_size);

}  // namespace zel::bindings
