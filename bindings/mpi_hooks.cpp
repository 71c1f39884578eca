#include "bindings/mpi_hooks.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "bindings/dict_conventions.hpp"

namespace zel::bindings {

namespace {

// What a hook holds. The solve copies its hooks with the interpreter lock
// released, so the copies share one state through a plain shared_ptr (no
// Python reference count is touched) and the last copy releases the
// communicator under the lock.
struct World {
  py::object comm;                // mpi4py.MPI.COMM_WORLD
  int size = 1;
  int rank = 0;
  std::uint64_t next_offset = 0;  // rank 0's scheduling counter
};

std::shared_ptr<World> share_world(World world) {
  return std::shared_ptr<World>(new World(std::move(world)), [](World* held) {
    py::gil_scoped_acquire gil;
    delete held;
  });
}

// The world of more than one rank, or none: a missing or unusable mpi4py
// leaves the solve on its own rank instead of failing it.
std::optional<World> open_world(bool with_rank) {
  py::gil_scoped_acquire gil;
  try {
    World world;
    world.comm = py::module_::import("mpi4py.MPI").attr("COMM_WORLD");
    world.size = world.comm.attr("Get_size")().cast<int>();
    if (with_rank) world.rank = world.comm.attr("Get_rank")().cast<int>();
    if (world.size > 1) return world;
  } catch (py::error_already_set const&) {
  } catch (py::cast_error const&) {
  }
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

py::dict assignment_dict(std::uint64_t offset, std::uint64_t chunk_limit, bool has_more) {
  py::dict d;
  d["offset"] = py::int_(offset);
  d["chunk_limit"] = py::int_(chunk_limit);
  d["has_more"] = py::bool_(has_more);
  return d;
}

// Rank 0's answer to one round of requests: ranks that still want work are
// served in rank order from the shared counter until the slice runs out.
py::list schedule_chunks(World& world, py::list const& requests, std::uint64_t available) {
  std::uint64_t& next = world.next_offset;
  bool const serving = next < available;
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
        continue;
      }
    }
    assignments.append(assignment_dict(next, 0, false));
  }
  return assignments;
}

zel::DynamicChunkAssignment exchange_chunks(World& world, std::uint64_t offset, int limit, bool has_more,
                                            std::uint64_t available) {
  py::gil_scoped_acquire gil;
  raise_pending_signals();
  py::dict request;
  request["rank"] = py::int_(world.rank);
  request["current_offset"] = py::int_(offset);
  request["current_limit"] = py::int_(limit);
  request["local_has_more"] = py::bool_(has_more);
  request["available_count"] = py::int_(available);
  py::list const requests = as_list(world.comm.attr("allgather")(request));

  py::list assignments;
  if (world.rank == 0) {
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
  return assignment;
}

}  // namespace

std::function<std::uint64_t(int, std::uint64_t)> make_mpi_adaptive_stride_sync_callback() {
  std::optional<World> opened = open_world(false);
  if (!opened) return {};
  std::shared_ptr<World> world = share_world(std::move(*opened));
  return [world](int /*monitoring_index*/, std::uint64_t stride) {
    py::gil_scoped_acquire gil;
    raise_pending_signals();
    return broadcast_from_rank_0(*world, py::int_(stride)).cast<std::uint64_t>();
  };
}

std::function<zel::DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t)>
make_mpi_dynamic_chunk_sync_callback() {
  std::optional<World> opened = open_world(true);
  if (!opened) return {};
  std::shared_ptr<World> world = share_world(std::move(*opened));
  return [world](std::uint64_t offset, int limit, bool has_more, std::uint64_t available) {
    return exchange_chunks(*world, offset, limit, has_more, available);
  };
}

}  // namespace zel::bindings
