// The solve's two collective hooks over mpi4py's COMM_WORLD: rank 0's
// adaptive stride for every rank, and chunks of the primary slice handed out
// by rank 0.
#pragma once

#include <cstdint>
#include <functional>

#include "core/solve/solve_records.hpp"

namespace zel::bindings {

// Empty when mpi4py.MPI cannot be imported or the world has one rank.
// Every call broadcasts rank 0's stride.
std::function<std::uint64_t(int, std::uint64_t)> make_mpi_adaptive_stride_sync_callback();

// Empty when mpi4py.MPI cannot be imported or the world has one rank.
// Every call gathers all ranks' requests; rank 0 serves them in rank order
// from a counter that starts at 0 for each maker call and broadcasts the
// assignments.
std::function<zel::DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t)>
make_mpi_dynamic_chunk_sync_callback();

}  // namespace zel::bindings
