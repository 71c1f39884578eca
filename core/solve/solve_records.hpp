// What a solve is given (ready model, options with their hooks, the rank's
// runtime block), what travels through its hooks (progress events, chunk
// assignments) and what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

namespace zel {

// One progress report of a running solve. Offsets are 0-based positions in
// the primary slice.
struct SolveProgressEvent {
  std::string stage;                       // "solve.chunk.started", "solve.nested", ...
  int rank = 0;                            // runtime rank, unchanged
  int world_size = 1;                      // runtime world size, unchanged
  std::uint64_t processed_chunks = 0;      // windows evaluated so far
  std::uint64_t processed_candidates = 0;  // energies evaluated so far
  std::uint64_t next_offset = 0;
  std::uint64_t available_count = 0;  // candidates in the window's slice
  bool has_more = false;
  long double local_e_min = 0.0L;  // eV; +inf until a window was merged
  long double local_e_max = 0.0L;  // eV; -inf until a window was merged
  int monitoring_index = -1;       // 9 or 19 for "solve.adaptive_stride"
  std::uint64_t adaptive_stride = 0;
  std::uint64_t active_stride = 1;
  int secondary_recipe_index = -1;      // nested level's recipe
  std::uint64_t secondary_index = 0;    // candidate just finished, 0 before the level
  std::uint64_t secondary_jobsize = 0;  // the level's candidate count
  long double elapsed_sec = 0.0L;       // steady-clock seconds since the solve started
  StructureModel best_structure;        // only with progress_include_best_structure
  bool best_structure_present = false;
};

// One rank's search fingerprint (search_fingerprint.hpp) as an exchange or
// a reduction reports it.
struct RankFingerprint {
  int rank = 0;
  std::uint64_t fingerprint = 0;  // 0: not known, agrees with every other
};

// The scheduler's answer to one rank for one exchange.
struct DynamicChunkAssignment {
  std::uint64_t offset = 0;  // where this rank's next window starts in the primary slice
  int chunk_limit = 0;       // slice positions to take; <= 0: nothing for this rank
  bool has_more = false;     // false: nothing for this rank
  // True when the exchange handed a chunk to at least one rank. Every rank
  // sees the same value, so ranks leave the loop together in the first
  // exchange that served nobody. A scheduler that leaves it false makes a
  // rank that got nothing leave at once.
  bool any_assigned = false;
  // Ranks that announced in this exchange that they stop; every rank then
  // fails the solve instead of waiting for them in a later exchange.
  std::vector<int> stopped_ranks;
  // Every rank's fingerprint as sent in this exchange, in rank order (empty
  // when the hook carries none). Ranks that disagree fail the solve together;
  // the other fields are then not filled.
  std::vector<RankFingerprint> fingerprints;
};

// The answer of one stride exchange.
struct StrideAgreement {
  std::uint64_t stride = 0;                   // the stride every rank uses; 0 counts as 1
  std::vector<int> stopped_ranks;             // as for DynamicChunkAssignment
  std::vector<RankFingerprint> fingerprints;  // as for DynamicChunkAssignment
};

// Raised by a hook (the cancel check under MPI) when another rank has
// announced that it stops: this rank then meets the others in the next
// exchange, which names the rank that stopped.
struct PeerStopPending : std::runtime_error {
  PeerStopPending() : std::runtime_error("solve stopped: another rank stops") {}
};

struct SolveOptions {
  bool verbose = false;                        // carried
  bool create_recipe_strict_mode = false;      // carried
  bool print_stablest_unstablest = false;      // carried
  std::int64_t running_index_delta = 10000;    // < 0: time budget of -value seconds
  int running_index_monitor = 10000;           // carried
  std::uint64_t local_enumeration_offset = 0;  // first offset into the primary slice
  int local_enumeration_limit = 32;            // candidates per window
  int local_enumeration_max_chunks = 1;        // windows per call; < 1 counts as 1
  std::uint64_t local_enumeration_stride = 1;  // distance between candidates; 0 counts as 1
  bool swap = true;                            // carried
  int max_swap = 2;                            // swap stage runs only when > 0
  std::string restart_recipe_filename;         // carried
  bool enumeration_exhaust_all = false;        // walk the slice to its end
  bool enumeration_save_memory = false;        // no per-energy entries
  bool mpi_adaptive_stride_sync = false;       // read by the Python layer only
  bool mpi_dynamic_chunking = false;
  std::uint64_t mpi_chunk_min = 512;
  std::uint64_t mpi_chunk_max = 20000;
  int mpi_scheduler_heartbeat = 16;               // windows between chunk-size reviews
  std::uint64_t adaptive_stride_override_9 = 0;   // non-zero replaces the stride at step 9
  std::uint64_t adaptive_stride_override_19 = 0;  // non-zero replaces the stride at step 19
  bool adaptive_stride_scale_secondary = true;
  bool swap_loop_enabled = true;
  int swap_loop_mode = 1;         // 2 first improvement, anything else best improvement
  int swap_loop_seed_source = 1;  // 1 window best, 2 window worst, 3 swap_loop_starting_sites
  std::vector<Site> swap_loop_starting_sites;
  // true aborts the solve with "solve cancelled"; its own errors pass through.
  std::function<bool()> cancel;
  // (monitoring index 9 or 19, this rank's stride, this rank stops, this
  // rank's search fingerprint) -> the stride every rank uses. A stopping
  // rank calls only to tell the others.
  std::function<StrideAgreement(int, std::uint64_t, bool, std::uint64_t)> adaptive_stride_sync;
  // (current offset, slice positions wanted, this rank wants work, candidates
  // in the slice, this rank stops, this rank's search fingerprint).
  std::function<DynamicChunkAssignment(std::uint64_t, int, bool, std::uint64_t, bool, std::uint64_t)>
      dynamic_chunk_sync;
  bool progress_include_best_structure = false;
  std::function<void(SolveProgressEvent const&)> progress_callback;
  // No dictionary key: what the caller's copy of each kept entry costs, set
  // by a caller that copies them, so that the memory checks count both.
  EntryCopyCost kept_entry_copy;
};

struct SolveInput {
  ReadyModel ready;
  SolveOptions options;
  ParallelRuntimeOptions runtime;
};

// The rank-local window loop of one solve call.
struct LocalEnumerationLoopSummary {
  std::uint64_t initial_offset = 0;  // local_enumeration_offset of the options
  int chunk_limit = 0;               // chunk size, as dynamic chunking leaves it
  int max_chunks = 1;                // at least 1
  bool exhaust_all = false;
  int processed_chunks = 0;                // windows evaluated; stops at the 32-bit maximum
  std::uint64_t processed_candidates = 0;  // energies evaluated, over all windows
  std::uint64_t next_offset = 0;           // where a following call continues
  bool has_more = false;                   // the slice holds more after next_offset
};

namespace solve_steps {

// One rank's contribution to the global reduction without its two
// structures: cheap to gather.
struct LocalReductionScalars {
  int rank = 0;
  int world_size = 1;
  int primary_recipe_index = -1;
  int processed_chunks = 0;
  std::uint64_t processed_candidates = 0;
  std::uint64_t initial_offset = 0;
  std::uint64_t next_offset = 0;
  bool has_more = false;
  bool exhaust_all = false;
  bool has_samples = false;                       // an energy was evaluated (or the swap stage gave one)
  long double local_e_min = 0.0L;                 // eV
  long double local_e_max = 0.0L;                 // eV
  std::uint64_t local_best_candidate_index = 0;   // primary candidate of local_e_min
  std::uint64_t local_worst_candidate_index = 0;  // primary candidate of local_e_max
  long double local_de_min_swap = 0.0L;           // eV, from the swap stage
  int local_swap_count = 0;
  bool local_best_structure_present = false;
  bool local_worst_structure_present = false;
  EnergyStats local_energy_table;  // every energy this rank evaluated
  // search_fingerprint of the rank's input; 0: not known. The combines
  // refuse inputs whose known fingerprints differ.
  std::uint64_t search_fingerprint = 0;
};

}  // namespace solve_steps

// One rank's contribution to the global reduction: its scalars and the
// structures of its extremes.
struct LocalReductionSummary : solve_steps::LocalReductionScalars {
  StructureModel local_best_structure;
  StructureModel local_worst_structure;
};

struct SolveResult {
  long double global_e_min = 0.0L;    // eV
  long double global_e_max = 0.0L;    // eV
  long double total_cpu_time = 0.0L;  // seconds up to the end of the first full evaluation
  std::uint64_t global_count_total = 0;
  SearchSpaceSummary search_space;
  WindowEvaluation window_evaluation;  // stats, best, worst and their flags stay initial
  LocalEnumerationLoopSummary local_enumeration_loop;
  LocalReductionSummary local_reduction;
  StructureSnapshot best;
  StructureSnapshot worst;
  EnergyStats energy_table;
  std::vector<std::string> messages;  // "[SOLVE] " lines and others, in order written
};

}  // namespace zel
