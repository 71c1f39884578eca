#include "bindings/mpi_hooks.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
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

// Point-to-point tags of the stop notices, of the gathered requests and of
// rank 0's answers, on the solve's own communicator.
constexpr int kStopNoticeTag = 31407;
constexpr int kGatherTag = 31408;
constexpr int kAnswerTag = 31409;

// What the hooks of one solve call hold, shared by all of them: what one
// exchange learns (stop notices, a stop every rank was told of) holds for
// the next, whichever hook makes it. The solve copies its hooks with the
// interpreter lock released, so the copies share one state through a plain
// shared_ptr (no Python reference count is touched) and the last copy
// releases the communicator under the lock.
struct World {
  // This solve's own duplicate of mpi4py.MPI.COMM_WORLD: whatever a stopped
  // solve leaves pending on it can never meet a later solve's exchanges.
  py::object comm;
  int size = 1;
  int rank = 0;
  bool scheduling = false;        // rank 0's counter has been placed
  std::uint64_t next_offset = 0;  // rank 0's scheduling counter
  // Stop notices received so far: rank -> whether it still joins the
  // exchange that names it (false: it left without one).
  std::map<int, bool> notices;
  bool notified = false;  // this rank's stop notices have gone out
  // No further exchange is made: an exchange told every rank of a stop, or
  // one was called off (this rank left it, or another rank did).
  bool closed = false;
  // A stop was sent, heard of or agreed, or an exchange was left midway:
  // messages may still be on their way.
  bool stopped = false;
  // Requests still pending, kept rather than freed while MPI may use them.
  std::vector<py::object> unfinished;
};

// A communicator freed on every rank lends its context to a later one, and
// a message still on its way would then reach that later solve: the
// communicator of a stopped solve is kept (with what is pending on it) for
// the rest of the job instead.
void release_world(World& world) {
  if (world.stopped) {
    // Dropping mpi4py's objects frees neither the communicator nor a
    // request; a send's object also holds its message, so it stays.
    for (py::object& request : world.unfinished) request.release();
    return;
  }
  try {
    world.comm.attr("Free")();
  } catch (py::error_already_set const&) {
    // Nothing of this solve is left to exchange; MPI keeps the rest.
  }
}

std::shared_ptr<World> share_world(World world) {
  return std::shared_ptr<World>(new World(std::move(world)), [](World* held) {
    py::gil_scoped_acquire gil;
    release_world(*held);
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

constexpr auto kPollPause = std::chrono::milliseconds(1);
constexpr auto kSpinBeforeSleeping = std::chrono::milliseconds(100);
// After an interrupt, how long a wait that every rank may soon end is given
// to complete, so that the stop is agreed in the exchange instead of by
// leaving it; also how long the notices of a departure are given to go out.
constexpr auto kEntryGrace = std::chrono::milliseconds(200);

// Spin first, as a blocking call would: a sleeping rank wakes late on a
// loaded machine, and every exchange would pay for it. Only a long wait, for
// a rank far behind, sleeps between polls.
void pause_in_wait(std::chrono::steady_clock::time_point start) {
  if (std::chrono::steady_clock::now() - start > kSpinBeforeSleeping) {
    std::this_thread::sleep_for(kPollPause);
  } else {
    std::this_thread::yield();
  }
}

// `joins` true says the rank stops in the exchange it takes part in; false
// says it leaves without one.
std::vector<py::object> send_stop_notices(World& world, bool joins) {
  world.stopped = true;
  std::vector<py::object> sends;
  for (int i = 0; i < world.size; ++i) {
    if (i == world.rank) continue;
    py::dict notice;
    notice["rank"] = py::int_(world.rank);
    notice["joins"] = py::bool_(joins);
    sends.push_back(world.comm.attr("isend")(notice, py::arg("dest") = i, py::arg("tag") = kStopNoticeTag));
    world.unfinished.push_back(sends.back());
  }
  return sends;
}

// Notices this small go out at once; a send still pending after the grace
// period stays with the world.
void send_departure_notices(World& world) {
  std::vector<py::object> const sends = send_stop_notices(world, false);
  auto const end = std::chrono::steady_clock::now() + kEntryGrace;
  for (py::object const& send : sends) {
    while (!send.attr("Test")().cast<bool>() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kPollPause);
    }
  }
}

// Every solve call of every rank duplicates COMM_WORLD once, so the
// duplications pair up in call order whatever an earlier solve left behind.
// The wait answers signals: an interrupt gives the other ranks the grace
// period to come; this rank then leaves, telling them if they have come.
void duplicate_world(py::object const& world_comm, World& world) {
  py::tuple const made = world_comm.attr("Idup")();
  world.comm = made[0];
  py::object const request = made[1];
  std::optional<py::error_already_set> interrupt;
  std::chrono::steady_clock::time_point leave_at;
  auto const start = std::chrono::steady_clock::now();
  while (!request.attr("Test")().cast<bool>()) {
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set taken;  // a later signal does not put off leaving
      if (!interrupt) {
        interrupt.emplace(std::move(taken));
        leave_at = std::chrono::steady_clock::now() + kEntryGrace;
      }
    }
    // The ranks that come later meet nobody in their first exchange: they
    // answer Ctrl-C there.
    if (interrupt && std::chrono::steady_clock::now() > leave_at) throw std::move(*interrupt);
    pause_in_wait(start);
  }
  if (!interrupt) return;
  send_departure_notices(world);
  throw std::move(*interrupt);
}

// The world of more than one rank, or none. Only a missing mpi4py in a
// process that is alone means "run alone"; any other error (an interrupt
// included) is the caller's.
std::optional<World> open_world(int runtime_world_size) {
  py::gil_scoped_acquire gil;
  World world;
  py::object world_comm;
  try {
    world_comm = py::module_::import("mpi4py.MPI").attr("COMM_WORLD");
  } catch (py::error_already_set const& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    refuse_to_run_alone(error, runtime_world_size);
    return std::nullopt;
  }
  world.size = world_comm.attr("Get_size")().cast<int>();
  world.rank = world_comm.attr("Get_rank")().cast<int>();
  if (world.size <= 1) return std::nullopt;
  duplicate_world(world_comm, world);
  return world;
}

// A rank's own interrupt comes before what it learns of the others: a call
// that ends without an exchange, or with one that names other ranks, raises
// the interrupt that is pending.
void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void collect_stop_notices(World& world) {
  while (world.comm.attr("Iprobe")(py::arg("tag") = kStopNoticeTag).cast<bool>()) {
    py::dict const notice = as_dict(world.comm.attr("recv")(py::arg("tag") = kStopNoticeTag));
    world.notices[lookup_key(notice, "rank").cast<int>()] = lookup_key(notice, "joins").cast<bool>();
    world.stopped = true;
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

// Sent once, as soon as this rank knows it stops and before it takes part in
// the exchange that tells everyone: ranks busy in a window learn of it from
// their cancel check instead of at the end of the window.
void notify_stop(World& world) {
  if (world.notified) return;
  world.notified = true;
  static_cast<void>(send_stop_notices(world, true));
}

// How this rank takes part in one exchange.
struct Opened {
  bool stops = false;  // asked to stop, or interrupted while entering
  // Raised once the exchange has told every rank, or when this rank leaves.
  std::optional<py::error_already_set> interrupt;
  std::optional<std::chrono::steady_clock::time_point> leave_at;  // end of the interrupt's grace
};

// An interrupt taken while waiting makes this rank stop; the others are told
// at once.
void take_signal(World& world, Opened& opened) {
  if (PyErr_CheckSignals() == 0) return;
  opened.interrupt.emplace();
  opened.stops = true;
  if (!opened.leave_at) opened.leave_at = std::chrono::steady_clock::now() + kEntryGrace;
  notify_stop(world);
}

void call_off(World& world) {
  world.closed = true;
  world.stopped = true;
}

// Waits until `done` says the step of the exchange is complete, taking
// signals and stop notices meanwhile, so that Ctrl-C reaches a rank whose
// peer never comes and a rank that left releases the others. False: a rank
// left, and the exchange is called off. An interrupt whose step does not
// complete within the grace period leaves the exchange: the others are told
// so, and it propagates.
bool wait_in_exchange(World& world, Opened& opened, std::function<bool()> const& done) {
  auto const start = std::chrono::steady_clock::now();
  while (!done()) {
    take_signal(world, opened);  // this rank's own interrupt comes first
    collect_stop_notices(world);
    if (!ranks_that_left(world).empty()) {
      call_off(world);
      return false;
    }
    if (opened.leave_at && std::chrono::steady_clock::now() > *opened.leave_at) {
      call_off(world);
      send_departure_notices(world);
      if (opened.interrupt) throw std::move(*opened.interrupt);
      return false;  // a stop of its own: the caller holds its error
    }
    pause_in_wait(start);
  }
  return true;
}

// Every rank enters through a non-blocking barrier, so that a rank
// interrupted while a peer is late still says in the exchange that it stops.
bool enter_exchange(World& world, Opened& opened) {
  py::object const barrier = world.comm.attr("Ibarrier")();
  py::object const test = barrier.attr("Test");
  if (wait_in_exchange(world, opened, [&test] { return test().cast<bool>(); })) return true;
  world.unfinished.push_back(barrier);
  return false;
}

// Sends keep their message until MPI has it; those done are let go.
void keep_sends(World& world, std::vector<py::object> sends) {
  std::vector<py::object> pending;
  for (py::object& request : world.unfinished) {
    if (!request.attr("Test")().cast<bool>()) pending.push_back(std::move(request));
  }
  for (py::object& send : sends) pending.push_back(std::move(send));
  world.unfinished = std::move(pending);
}

// Waits, as an exchange does, for the message of `source` with `tag`, and
// then for all of it: a large one keeps needing its sender.
std::optional<py::object> receive_in_exchange(World& world, Opened& opened, int source, int tag) {
  py::object const probe = world.comm.attr("improbe");
  py::object message = py::none();
  auto const matched = [&] {
    message = probe(py::arg("source") = source, py::arg("tag") = tag);
    return !message.is_none();
  };
  if (!wait_in_exchange(world, opened, matched)) return std::nullopt;
  py::object const request = message.attr("irecv")();
  py::object value;
  auto const received = [&] {
    py::tuple const state = request.attr("test")();
    if (!state[0].cast<bool>()) return false;
    value = state[1];
    return true;
  };
  if (wait_in_exchange(world, opened, received)) return value;
  world.unfinished.push_back(request);
  return std::nullopt;
}

// Every rank's value in rank order, gathered through messages a signal can
// interrupt; empty when the exchange is called off.
std::optional<py::list> gather_from_every_rank(World& world, Opened& opened, py::handle mine) {
  std::vector<py::object> sends;
  for (int i = 0; i < world.size; ++i) {
    if (i != world.rank)
      sends.push_back(world.comm.attr("isend")(mine, py::arg("dest") = i, py::arg("tag") = kGatherTag));
  }
  keep_sends(world, std::move(sends));
  py::list all;
  for (int i = 0; i < world.size; ++i) {
    if (i == world.rank) {
      all.append(mine);
      continue;
    }
    std::optional<py::object> value = receive_in_exchange(world, opened, i, kGatherTag);
    if (!value) return std::nullopt;
    all.append(*value);
  }
  return all;
}

// Rank 0's value on every rank; empty when the exchange is called off.
std::optional<py::object> broadcast_from_rank_0(World& world, Opened& opened, py::handle value) {
  if (world.rank != 0) return receive_in_exchange(world, opened, 0, kAnswerTag);
  std::vector<py::object> sends;
  for (int i = 1; i < world.size; ++i) {
    sends.push_back(world.comm.attr("isend")(value, py::arg("dest") = i, py::arg("tag") = kAnswerTag));
  }
  keep_sends(world, std::move(sends));
  return py::reinterpret_borrow<py::object>(value);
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

// Called off: this rank's interrupt is still its own error.
std::nullopt_t called_off(Opened& opened) {
  if (opened.interrupt) throw std::move(*opened.interrupt);
  raise_pending_signals();
  return std::nullopt;
}

// What an exchange called off after this rank entered reports.
std::vector<int> ranks_calling_off(World const& world, Opened& opened) {
  called_off(opened);
  return stopped_without_exchange(world);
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
  // A rank that stops on its own waits for late peers only so long, as an
  // interrupted one does.
  if (stopping) opened.leave_at = std::chrono::steady_clock::now() + kEntryGrace;
  if (!stopping) take_signal(world, opened);
  collect_stop_notices(world);
  if (!ranks_that_left(world).empty()) call_off(world);
  if (opened.stops) notify_stop(world);
  if (!world.closed && enter_exchange(world, opened)) return opened;
  return called_off(opened);
}

// Every rank reads the same gathered list, so all of them end the exchange
// here together when a rank stops or the ranks disagree on their search, and
// none makes another; an interrupt that arrived while entering is raised
// after it.
bool ends_here(World& world, std::vector<int> const& stopped, std::vector<zel::RankFingerprint> const& fingerprints,
               Opened& opened) {
  if (stopped.empty() && !disagree(fingerprints)) return false;
  world.closed = true;
  if (!stopped.empty()) world.stopped = true;
  if (opened.interrupt) throw std::move(*opened.interrupt);
  // One that came during the gathering is this rank's own error too.
  raise_pending_signals();
  return true;
}

// An interrupt taken after this rank had sent its part is raised once the
// exchange is complete: the others have had its notice, and the next
// exchange tells them.
void raise_interrupt_taken(Opened& opened) {
  if (opened.interrupt) throw std::move(*opened.interrupt);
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
  std::optional<py::list> const requests = gather_from_every_rank(world, *opened, request);
  if (!requests) {
    assignment.stopped_ranks = ranks_calling_off(world, *opened);
    return assignment;
  }

  assignment.stopped_ranks = stopped_ranks(*requests);
  assignment.fingerprints = gathered_fingerprints(*requests);
  if (ends_here(world, assignment.stopped_ranks, assignment.fingerprints, *opened)) return assignment;

  py::list assignments;
  if (world.rank == 0) {
    // A call's schedule continues from where the ranks were told to start.
    if (!world.scheduling) world.next_offset = std::min(offset, available);
    world.scheduling = true;
    assignments = schedule_chunks(world, *requests, available);
  } else {
    for (int i = 0; i < world.size; ++i) assignments.append(py::dict());
  }
  std::optional<py::object> const answer = broadcast_from_rank_0(world, *opened, assignments);
  if (!answer) {
    assignment.stopped_ranks = ranks_calling_off(world, *opened);
    return assignment;
  }
  py::list const all = as_list(*answer);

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
  raise_interrupt_taken(*opened);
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
  std::optional<py::list> const all = gather_from_every_rank(world, *opened, mine);
  if (!all) {
    agreement.stopped_ranks = ranks_calling_off(world, *opened);
    return agreement;
  }
  agreement.stopped_ranks = stopped_ranks(*all);
  agreement.fingerprints = gathered_fingerprints(*all);
  if (ends_here(world, agreement.stopped_ranks, agreement.fingerprints, *opened)) return agreement;
  agreement.stride = lookup_key(as_dict((*all)[0]), "stride").cast<std::uint64_t>();
  raise_interrupt_taken(*opened);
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
