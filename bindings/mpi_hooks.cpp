#include "bindings/mpi_hooks.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/dict_conventions.hpp"

namespace zel::bindings {

namespace {

// Point-to-point tag of the stop notices; far from the small tags user code
// on COMM_WORLD tends to use.
constexpr int kStopNoticeTag = 31407;

// What a hook holds. The solve copies its hooks with the interpreter lock
// released, so the copies share one state through a plain shared_ptr (no
// Python reference count is touched) and the last copy releases the
// communicator under the lock.
struct World {
  py::object comm;                // mpi4py.MPI.COMM_WORLD
  int size = 1;
  int rank = 0;
  bool scheduling = false;        // rank 0's counter has been placed
  std::uint64_t next_offset = 0;  // rank 0's scheduling counter
};

std::shared_ptr<World> share_world(World world) {
  return std::shared_ptr<World>(new World(std::move(world)), [](World* held) {
    py::gil_scoped_acquire gil;
    delete held;
  });
}

// The world of more than one rank, or none. Only a missing mpi4py means
// "run alone"; any other error (an interrupt included) is the caller's.
std::optional<World> open_world() {
  py::gil_scoped_acquire gil;
  World world;
  try {
    world.comm = py::module_::import("mpi4py.MPI").attr("COMM_WORLD");
  } catch (py::error_already_set const& error) {
    if (error.matches(PyExc_ImportError)) return std::nullopt;
    throw;
  }
  world.size = world.comm.attr("Get_size")().cast<int>();
  world.rank = world.comm.attr("Get_rank")().cast<int>();
  if (world.size > 1) return world;
  return std::nullopt;
}

// A collective call may wait long for the other ranks; an interrupt that
// arrived before it should not wait with it.
void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object broadcast_from_rank_0(World const& world, py::handle value) {
  return world.comm.attr("bcast")(value, py::arg("root") = 0);
}

// Sent before the stopping rank's exchange, so that ranks busy in a window
// learn of it from their cancel check instead of at the end of the window.
std::vector<py::object> send_stop_notices(World const& world) {
  std::vector<py::object> sends;
  for (int i = 0; i < world.size; ++i) {
    if (i == world.rank) continue;
    sends.push_back(world.comm.attr("isend")(py::int_(world.rank), py::arg("dest") = i,
                                              py::arg("tag") = kStopNoticeTag));
  }
  return sends;
}

std::vector<int> stopped_ranks(py::list const& gathered) {
  std::vector<int> ranks;
  for (int i = 0; i < static_cast<int>(gathered.size()); ++i) {
    if (lookup_key(as_dict(gathered[static_cast<std::size_t>(i)]), "stopped").cast<bool>()) ranks.push_back(i);
  }
  return ranks;
}

// After the exchange that told everyone: no notice is left pending for a
// later solve of this process, and this rank's own notices have gone out.
void settle_stop_notices(World const& world, std::vector<int> const& stopped, std::vector<py::object> const& sends) {
  for (int rank : stopped) {
    if (rank != world.rank) world.comm.attr("recv")(py::arg("source") = rank, py::arg("tag") = kStopNoticeTag);
  }
  for (py::object const& send : sends) send.attr("wait")();
}

py::dict assignment_dict(std::uint64_t offset, std::uint64_t chunk_limit, bool has_more) {
  py::dict d;
  d["offset"] = py::int_(offset);
  d["chunk_limit"] = py::int_(chunk_limit);
  d["has_more"] = py::bool_(has_more);
  return d;
}

// Where a walk that ends in a round serving nobody resumes: the counter, or
// an earlier position a rank that wants no more work reports as not priced
// completely (a window the time budget cut).
std::uint64_t resume_offset(World const& world, py::list const& requests) {
  std::uint64_t resume = world.next_offset;
  for (int i = 0; i < world.size; ++i) {
    py::dict const request = as_dict(requests[static_cast<std::size_t>(i)]);
    if (lookup_key(request, "local_has_more").cast<bool>()) continue;
    resume = std::min(resume, lookup_key(request, "current_offset").cast<std::uint64_t>());
  }
  return resume;
}

// Rank 0's answer to one round of requests: ranks that still want work are
// served in rank order from the shared counter until the slice runs out.
py::list schedule_chunks(World& world, py::list const& requests, std::uint64_t available) {
  std::uint64_t& next = world.next_offset;
  bool const serving = next < available;
  bool served = false;
  py::list assignments;
  for (int i = 0; i < world.size; ++i) {
    if (serving) {
      py::dict const request = as_dict(requests[static_cast<std::size_t>(i)]);
      bool const wants = lookup_key(request, "local_has_more").cast<bool>();
      int const limit = lookup_key(request, "current_limit").cast<int>();
      if (wants && next < available) {
        std::uint64_t const chunk = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(limit, 1)),
                                                            available - next);
        assignments.append(assignment_dict(next, chunk, true));
        next += chunk;
        served = true;
        continue;
      }
    }
    assignments.append(assignment_dict(next, 0, false));
  }
  if (served) return assignments;
  std::uint64_t const resume = resume_offset(world, requests);
  py::list ending;
  for (int i = 0; i < world.size; ++i) ending.append(assignment_dict(resume, 0, false));
  return ending;
}

zel::DynamicChunkAssignment exchange_chunks(World& world, std::uint64_t offset, int limit, bool has_more,
                                            std::uint64_t available, bool stopping) {
  py::gil_scoped_acquire gil;
  if (!stopping) raise_pending_signals();
  std::vector<py::object> const sends = stopping ? send_stop_notices(world) : std::vector<py::object>();
  py::dict request;
  request["rank"] = py::int_(world.rank);
  request["current_offset"] = py::int_(offset);
  request["current_limit"] = py::int_(limit);
  request["local_has_more"] = py::bool_(has_more && !stopping);
  request["available_count"] = py::int_(available);
  request["stopped"] = py::bool_(stopping);
  py::list const requests = as_list(world.comm.attr("allgather")(request));

  py::list assignments;
  if (world.rank == 0) {
    // A call's schedule continues from where the ranks were told to start.
    if (!world.scheduling) world.next_offset = std::min(offset, available);
    world.scheduling = true;
    assignments = schedule_chunks(world, requests, available);
  } else {
    for (int i = 0; i < world.size; ++i) assignments.append(py::dict());
  }
  py::list const all = as_list(broadcast_from_rank_0(world, assignments));

  py::dict const mine = as_dict(all[static_cast<std::size_t>(world.rank)]);
  zel::DynamicChunkAssignment assignment;
  assignment.offset = lookup_key(mine, "offset").cast<std::uint64_t>();
  assignment.chunk_limit = lookup_key(mine, "chunk_limit").cast<int>();
  assignment.has_more = lookup_key(mine, "has_more").cast<bool>();
  // Every rank reads the same list, so all of them see the round in which
  // nobody was served and leave the loop together.
  for (py::handle item : all) {
    if (lookup_key(as_dict(item), "chunk_limit").cast<int>() > 0) {
      assignment.any_assigned = true;
      break;
    }
  }
  assignment.stopped_ranks = stopped_ranks(requests);
  if (!assignment.stopped_ranks.empty()) settle_stop_notices(world, assignment.stopped_ranks, sends);
  return assignment;
}

zel::StrideAgreement exchange_stride(World const& world, std::uint64_t stride, bool stopping) {
  py::gil_scoped_acquire gil;
  if (!stopping) raise_pending_signals();
  std::vector<py::object> const sends = stopping ? send_stop_notices(world) : std::vector<py::object>();
  py::dict mine;
  mine["stride"] = py::int_(stride);
  mine["stopped"] = py::bool_(stopping);
  // Gathered rather than broadcast: any rank, not only rank 0, may be the
  // one that stops.
  py::list const all = as_list(world.comm.attr("allgather")(mine));
  zel::StrideAgreement agreement;
  agreement.stride = lookup_key(as_dict(all[0]), "stride").cast<std::uint64_t>();
  agreement.stopped_ranks = stopped_ranks(all);
  if (!agreement.stopped_ranks.empty()) settle_stop_notices(world, agreement.stopped_ranks, sends);
  return agreement;
}

}  // namespace

std::function<zel::StrideAgreement(int, std::uint64_t, bool)> make_mpi_adaptive_stride_sync_callback() {
  std::optional<World> opened = open_world();
  if (!opened) return {};
  std::shared_ptr<World> world = share_world(std::move(*opened));
  return [world](int /*monitoring_index*/, std::uint64_t stride, bool stopping) {
    return exchange_stride(*world, stride, stopping);
  };
}

std::function<zel::DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t, bool)>
make_mpi_dynamic_chunk_sync_callback() {
  std::optional<World> opened = open_world();
  if (!opened) return {};
  std::shared_ptr<World> world = share_world(std::move(*opened));
  return [world](std::uint64_t offset, int limit, bool has_more, std::uint64_t available, bool stopping) {
    return exchange_chunks(*world, offset, limit, has_more, available, stopping);
  };
}

std::function<bool()> with_peer_stop_check(std::function<bool()> cancel) {
  std::optional<World> opened = open_world();
  if (!opened) return cancel;
  std::shared_ptr<World> world = share_world(std::move(*opened));
  return [world, cancel = std::move(cancel)] {
    bool const cancelled = cancel();  // this rank's own interrupt comes first
    {
      py::gil_scoped_acquire gil;
      if (world->comm.attr("Iprobe")(py::arg("tag") = kStopNoticeTag).cast<bool>()) throw zel::PeerStopPending();
    }
    return cancelled;
  };
}

}  // namespace zel::bindings
