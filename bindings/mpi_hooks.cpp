#include "bindings/mpi_hooks.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "core/solve/search_fingerprint.hpp"

namespace zel::bindings {

namespace {

// Point-to-point tag of the stop notices; far from the small tags user code
// on COMM_WORLD tends to use.
constexpr int kStopNoticeTag = 31407;

// What the hooks of one solve call hold, shared by all of them: what one
// exchange learns (stop notices, a stop every rank was told of) holds for
// the next, whichever hook makes it. The solve copies its hooks with the
// interpreter lock released, so the copies share one state through a plain
// shared_ptr (no Python reference count is touched) and the last copy
// releases the communicator under the lock.
struct World {
  py::object comm;  // mpi4py.MPI.COMM_WORLD
  int size = 1;
  int rank = 0;
  bool scheduling = false;        // rank 0's counter has been placed
  std::uint64_t next_offset = 0;  // rank 0's scheduling counter
  // Stop notices received so far: rank -> whether it still joins the
  // exchange that names it (false: it left without one).
  std::map<int, bool> notices;
  // This rank's stop notices, sent at most once; kept until they have gone
  // out, rather than freed while MPI may use them.
  bool notified = false;
  std::vector<py::object> sends;
  // No further exchange is made: an exchange told every rank of a stop, or
  // one was called off (this rank left it, or another rank did). Requests
  // still pending are kept here.
  bool closed = false;
  std::vector<py::object> unfinished;
};

std::shared_ptr<World> share_world(World world) {
  return std::shared_ptr<World>(new World(std::move(world)), [](World* held) {
    py::gil_scoped_acquire gil;
    delete held;
  });
}

// The number of processes an MPI launcher says it started, from the
// variables the common launchers set; 0 when none says so.
std::pair<char const*, long> launcher_process_count() {
  for (char const* name : {"PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_SIZE"}) {
    char const* value = std::getenv(name);
    if (value == nullptr) continue;
    char* end = nullptr;
    long const n = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && n > 0) return {name, n};
  }
  return {nullptr, 0};
}

// A missing mpi4py means "run alone" only for a process that is alone:
// one of several would otherwise search the whole job by itself.
void refuse_to_run_alone(py::error_already_set const& error, int runtime_world_size) {
  std::string why;
  auto const [variable, launched] = launcher_process_count();
  if (launched > 1) {
    why = std::string(variable) + "=" + std::to_string(launched);
  } else if (runtime_world_size > 1) {
    why = "runtime world_size=" + std::to_string(runtime_world_size);
  } else {
    return;
  }
  throw std::runtime_error("MPI synchronisation was asked for in one of several processes (" + why +
                           "), but mpi4py cannot be imported: " + std::string(py::str(error.value())));
}

// The world of more than one rank, or none. Only a missing mpi4py in a
// process that is alone means "run alone"; any other error (an interrupt
// included) is the caller's.
std::optional<World> open_world(int runtime_world_size) {
  py::gil_scoped_acquire gil;
  World world;
  try {
    world.comm = py::module_::import("mpi4py.MPI").attr("COMM_WORLD");
  } catch (py::error_already_set const& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    refuse_to_run_alone(error, runtime_world_size);
    return std::nullopt;
  }
  world.size = world.comm.attr("Get_size")().cast<int>();
  world.rank = world.comm.attr("Get_rank")().cast<int>();
  if (world.size > 1) return world;
  return std::nullopt;
}

// A rank's own interrupt comes before what it learns of the others: a call
// that ends without an exchange, or with one that names other ranks, raises
// the interrupt that is pending.
void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object broadcast_from_rank_0(World const& world, py::handle value) {
  return world.comm.attr("bcast")(value, py::arg("root") = 0);
}

// `joins` true says the rank stops in the exchange it takes part in; false
// says it leaves without one.
std::vector<py::object> send_stop_notices(World const& world, bool joins) {
  std::vector<py::object> sends;
  for (int i = 0; i < world.size; ++i) {
    if (i == world.rank) continue;
    py::dict notice;
    notice["rank"] = py::int_(world.rank);
    notice["joins"] = py::bool_(joins);
    sends.push_back(world.comm.attr("isend")(notice, py::arg("dest") = i, py::arg("tag") = kStopNoticeTag));
  }
  return sends;
}

void collect_stop_notices(World& world) {
  while (world.comm.attr("Iprobe")(py::arg("tag") = kStopNoticeTag).cast<bool>()) {
    py::dict const notice = as_dict(world.comm.attr("recv")(py::arg("tag") = kStopNoticeTag));
    world.notices[lookup_key(notice, "rank").cast<int>()] = lookup_key(notice, "joins").cast<bool>();
  }
}

// Ranks that left without an exchange: nobody waits for them any more.
std::vector<int> ranks_that_left(World const& world) {
  std::vector<int> ranks;
  for (auto const& [rank, joins] : world.notices) {
    if (!joins) ranks.push_back(rank);
  }
  return ranks;
}

constexpr auto kPollPause = std::chrono::milliseconds(1);
constexpr auto kSpinBeforeSleeping = std::chrono::milliseconds(100);
// After an interrupt, how long an entry that every rank may soon have made
// is given to complete, so that the stop is agreed in the exchange instead of
// by leaving it; also how long the notices of a departure are given to go out.
constexpr auto kEntryGrace = std::chrono::milliseconds(200);

// Sent once, as soon as this rank knows it stops and before it takes part in
// the exchange that tells everyone: ranks busy in a window learn of it from
// their cancel check instead of at the end of the window, and every rank
// that reads this rank as stopped in a gathered list can wait for its
// notice, which has been sent.
void notify_stop(World& world) {
  if (world.notified) return;
  world.notified = true;
  std::vector<py::object> sends = send_stop_notices(world, true);
  world.sends.insert(world.sends.end(), sends.begin(), sends.end());
}

// Notices this small go out at once; a send still pending after the grace
// period is kept with the world rather than freed under MPI's feet.
void send_departure_notices(World& world) {
  std::vector<py::object> const sends = send_stop_notices(world, false);
  auto const end = std::chrono::steady_clock::now() + kEntryGrace;
  for (py::object const& send : sends) {
    while (!send.attr("Test")().cast<bool>() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPollPause);
    }
  }
  world.unfinished.insert(world.unfinished.end(), sends.begin(), sends.end());
}

// How this rank takes part in one exchange.
struct Opened {
  bool stops = false;  // asked to stop, or interrupted while entering
  // Raised once the exchange has told every rank, or when this rank leaves.
  std::optional<py::error_already_set> interrupt;
  std::optional<std::chrono::steady_clock::time_point> leave_at;  // end of the interrupt's grace
};

// An interrupt taken while entering makes this rank stop in this exchange;
// the others are told at once.
void take_signal(World& world, Opened& opened) {
  if (PyErr_CheckSignals() == 0) return;
  opened.interrupt.emplace();
  opened.stops = true;
  if (!opened.leave_at) opened.leave_at = std::chrono::steady_clock::now() + kEntryGrace;
  notify_stop(world);
}

void call_off(World& world, py::object const& pending) {
  world.closed = true;
  world.unfinished.push_back(pending);
}

// Waits for one of the entry's two barriers, taking signals and stop notices
// meanwhile, so that Ctrl-C reaches a rank whose peer never comes and a rank
// that left releases the others. False: a rank left, and the exchange is
// called off. With `may_leave`, an interrupt whose barrier does not complete
// within the grace period leaves the exchange: the others are told so, and
// it propagates.
bool wait_for_barrier(World& world, py::object const& barrier, Opened& opened, bool may_leave) {
  py::object const test = barrier.attr("Test");
  auto const start = std::chrono::steady_clock::now();
  while (!test().cast<bool>()) {
    take_signal(world, opened);  // this rank's own interrupt comes first
    collect_stop_notices(world);
    if (!ranks_that_left(world).empty()) {
      call_off(world, barrier);
      return false;
    }
    auto const now = std::chrono::steady_clock::now();
    if (may_leave && opened.leave_at && now > *opened.leave_at) {
      call_off(world, barrier);
      send_departure_notices(world);
      throw std::move(*opened.interrupt);
    }
    // Spin first, as a blocking collective would: a sleeping rank wakes late
    // on a loaded machine, and every exchange would pay for it. Only a long
    // wait, for a rank far behind, sleeps between polls.
    if (now - start > kSpinBeforeSleeping) {
      std::this_thread::sleep_for(kPollPause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// Every rank enters in two barriers. Until its first barrier completes a
// rank may still leave (interrupted while a peer does not come); once it
// has, it is bound to make the second barrier and the gathering after it.
// The second barrier thus completes only when no rank can leave any more,
// and the blocking collectives after it wait for nobody; a rank that left
// instead leaves it incomplete and sends the notices that call it off.
bool enter_exchange(World& world, Opened& opened) {
  if (!wait_for_barrier(world, world.comm.attr("Ibarrier")(), opened, true)) return false;
  return wait_for_barrier(world, world.comm.attr("Ibarrier")(), opened, false);
}

std::vector<int> stopped_ranks(py::list const& gathered) {
  std::vector<int> ranks;
  for (int i = 0; i < static_cast<int>(gathered.size()); ++i) {
    if (lookup_key(as_dict(gathered[static_cast<std::size_t>(i)]), "stopped").cast<bool>()) ranks.push_back(i);
  }
  return ranks;
}

// What a rank that can no longer exchange reports: the ranks that left, or
// itself when it was the one that left or the stop was told already.
std::vector<int> stopped_without_exchange(World const& world) {
  std::vector<int> ranks = ranks_that_left(world);
  if (ranks.empty()) ranks.push_back(world.rank);
  return ranks;
}

// After the exchange that told everyone: no notice is left pending for a
// later solve of this process. Every stopped rank sent its notices before
// it gathered, and every other rank settles them here, so neither wait can
// be for a message that is never sent.
void settle_stop_notices(World& world, std::vector<int> const& stopped) {
  for (int rank : stopped) {
    if (rank == world.rank) continue;
    if (world.notices.erase(rank) == 0) {
      world.comm.attr("recv")(py::arg("source") = rank, py::arg("tag") = kStopNoticeTag);
    }
  }
  for (py::object const& send : world.sends) send.attr("wait")();
  world.sends.clear();
}

// Every rank's fingerprint in the gathered order; a request without one
// (from a peer of another build) counts as not known.
std::vector<zel::RankFingerprint> gathered_fingerprints(py::list const& gathered) {
  std::vector<zel::RankFingerprint> fingerprints;
  for (int i = 0; i < static_cast<int>(gathered.size()); ++i) {
    py::dict const d = as_dict(gathered[static_cast<std::size_t>(i)]);
    std::uint64_t const fingerprint =
        d.contains("search_fingerprint") ? d["search_fingerprint"].cast<std::uint64_t>() : 0;
    fingerprints.push_back({i, fingerprint});
  }
  return fingerprints;
}

bool disagree(std::vector<zel::RankFingerprint> const& fingerprints) {
  return zel::solve_steps::describe_fingerprint_disagreement(fingerprints).has_value();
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
        std::uint64_t const chunk =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(limit, 1)), available - next);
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

// The start both exchanges share: pending signals and stop notices are taken
// in, this rank's own notices go out when it stops, and every rank enters.
// Empty when this rank can no longer exchange (a rank left, this one did, or
// an exchange told every rank of a stop).
std::optional<Opened> open_exchange(World& world, bool stopping) {
  if (world.closed) {
    raise_pending_signals();
    return std::nullopt;
  }
  Opened opened;
  opened.stops = stopping;
  if (!stopping) take_signal(world, opened);
  collect_stop_notices(world);
  if (!ranks_that_left(world).empty()) world.closed = true;
  if (opened.stops) notify_stop(world);
  if (!world.closed && enter_exchange(world, opened)) return opened;
  // Called off: this rank's interrupt is still its own error.
  if (opened.interrupt) throw std::move(*opened.interrupt);
  raise_pending_signals();
  return std::nullopt;
}

// Every rank reads the same gathered list, so all of them end the exchange
// here together when a rank stops or the ranks disagree on their search, and
// none makes another; an interrupt that arrived while entering is raised
// after it.
bool ends_here(World& world, std::vector<int> const& stopped, std::vector<zel::RankFingerprint> const& fingerprints,
               Opened& opened) {
  if (stopped.empty() && !disagree(fingerprints)) return false;
  world.closed = true;
  settle_stop_notices(world, stopped);
  if (opened.interrupt) throw std::move(*opened.interrupt);
  // One that came during the gathering is this rank's own error too.
  raise_pending_signals();
  return true;
}

zel::DynamicChunkAssignment exchange_chunks(World& world, std::uint64_t offset, int limit, bool has_more,
                                            std::uint64_t available, bool stopping, std::uint64_t fingerprint) {
  py::gil_scoped_acquire gil;
  zel::DynamicChunkAssignment assignment;
  std::optional<Opened> opened = open_exchange(world, stopping);
  if (!opened) {
    assignment.stopped_ranks = stopped_without_exchange(world);
    return assignment;
  }
  bool const stops = opened->stops;
  py::dict request;
  request["rank"] = py::int_(world.rank);
  request["current_offset"] = py::int_(offset);
  request["current_limit"] = py::int_(limit);
  request["local_has_more"] = py::bool_(has_more && !stops);
  request["available_count"] = py::int_(available);
  request["stopped"] = py::bool_(stops);
  request["search_fingerprint"] = py::int_(fingerprint);
  py::list const requests = as_list(world.comm.attr("allgather")(request));

  assignment.stopped_ranks = stopped_ranks(requests);
  assignment.fingerprints = gathered_fingerprints(requests);
  if (ends_here(world, assignment.stopped_ranks, assignment.fingerprints, *opened)) return assignment;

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

zel::StrideAgreement exchange_stride(World& world, std::uint64_t stride, bool stopping, std::uint64_t fingerprint) {
  py::gil_scoped_acquire gil;
  zel::StrideAgreement agreement;
  std::optional<Opened> opened = open_exchange(world, stopping);
  if (!opened) {
    agreement.stopped_ranks = stopped_without_exchange(world);
    return agreement;
  }
  py::dict mine;
  mine["stride"] = py::int_(stride);
  mine["stopped"] = py::bool_(opened->stops);
  mine["search_fingerprint"] = py::int_(fingerprint);
  // Gathered rather than broadcast: any rank, not only rank 0, may be the
  // one that stops.
  py::list const all = as_list(world.comm.attr("allgather")(mine));
  agreement.stopped_ranks = stopped_ranks(all);
  agreement.fingerprints = gathered_fingerprints(all);
  if (ends_here(world, agreement.stopped_ranks, agreement.fingerprints, *opened)) return agreement;
  agreement.stride = lookup_key(as_dict(all[0]), "stride").cast<std::uint64_t>();
  return agreement;
}

std::function<zel::StrideAgreement(int, std::uint64_t, bool, std::uint64_t)> make_mpi_adaptive_stride_sync_callback(
    std::shared_ptr<World> const& world) {
  return [world](int /*monitoring_index*/, std::uint64_t stride, bool stopping, std::uint64_t fingerprint) {
    return exchange_stride(*world, stride, stopping, fingerprint);
  };
}

std::function<zel::DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t, bool, std::uint64_t)>
make_mpi_dynamic_chunk_sync_callback(std::shared_ptr<World> const& world) {
  return [world](std::uint64_t offset, int limit, bool has_more, std::uint64_t available, bool stopping,
                 std::uint64_t fingerprint) {
    return exchange_chunks(*world, offset, limit, has_more, available, stopping, fingerprint);
  };
}

std::function<bool()> with_peer_stop_check(std::shared_ptr<World> const& world, std::function<bool()> cancel) {
  return [world, cancel = std::move(cancel)] {
    bool const cancelled = cancel();  // this rank's own interrupt comes first
    {
      py::gil_scoped_acquire gil;
      if (world->comm.attr("Iprobe")(py::arg("tag") = kStopNoticeTag).cast<bool>()) throw zel::PeerStopPending();
    }
    return cancelled;
  };
}

}  // namespace

void install_mpi_hooks(zel::SolveOptions& options, int runtime_world_size) {
  if (!options.mpi_adaptive_stride_sync && !options.mpi_dynamic_chunking) return;
  std::optional<World> opened = open_world(runtime_world_size);
  if (!opened) return;
  std::shared_ptr<World> const world = share_world(std::move(*opened));
  if (options.mpi_adaptive_stride_sync) options.adaptive_stride_sync = make_mpi_adaptive_stride_sync_callback(world);
  if (options.mpi_dynamic_chunking) options.dynamic_chunk_sync = make_mpi_dynamic_chunk_sync_callback(world);
  options.cancel = with_peer_stop_check(world, std::move(options.cancel));
}

}  // namespace zel::bindings
