// The solve's two collective hooks over mpi4py's COMM_WORLD: rank 0's
// adaptive stride for every rank, and chunks of the primary slice handed out
// by rank 0. A rank that stops says so in its next exchange and first sends
// every other rank a notice, which their cancel check picks up mid-window.
#pragma once

#include <cstdint>
#include <functional>

#include "core/solve/solve_records.hpp"

namespace zel::bindings {

// Empty when mpi4py is not installed or the world has one rank; any other
// Python error of opening the world passes through.
// Every call gathers all ranks' strides and stop flags and returns rank 0's
// stride.
std::function<zel::StrideAgreement(int, std::uint64_t, bool)> make_mpi_adaptive_stride_sync_callback();

// Empty when mpi4py is not installed or the world has one rank.
// Every call gathers all ranks' requests; rank 0 serves them in rank order
// from a counter that starts, for each maker call, at rank 0's offset of the
// first exchange, and broadcasts the assignments.
std::function<zel::DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t, bool)>
make_mpi_dynamic_chunk_sync_callback();

// `cancel`, which first raises zel::PeerStopPending when another rank has
// sent its stop notice; `cancel` unchanged without a world of several ranks.
std::function<bool()> with_peer_stop_check(std::function<bool()> cancel);

}  // namespace zel::bindings
