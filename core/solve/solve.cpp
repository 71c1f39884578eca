#include "core/solve/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/charged_vacancies.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/adaptive_stride.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_fingerprint.hpp"
#include "core/solve/solve_progress.hpp"
#include "core/solve/solve_state.hpp"
#include "core/solve/solve_summary.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {
namespace {

constexpr int kInt32Max = std::numeric_limits<int>::max();

// 64-bit chunk options are stored in 32 bits: clamp instead of truncating.
int clamp_chunk_option(std::uint64_t value) {
  if (value < 1) return 1;
  return value > static_cast<std::uint64_t>(kInt32Max) ? kInt32Max : static_cast<int>(value);
}

bool has_hook_work(DynamicChunkAssignment const& assignment) {
  return assignment.has_more && assignment.chunk_limit > 0;
}

// Slice positions a window of `most` candidates at `stride` covers, in 32 bits.
int positions_for(int most, std::uint64_t stride) {
  auto const candidates = static_cast<std::uint64_t>(std::max(most, 1));
  if (stride > static_cast<std::uint64_t>(kInt32Max) / candidates) return kInt32Max;
  return static_cast<int>(candidates * stride);
}

// Candidates at `stride` that start inside `positions` slice positions.
int candidates_in(int positions, std::uint64_t stride) {
  auto const p = static_cast<std::uint64_t>(std::max(positions, 1));
  return static_cast<int>((p - 1) / stride + 1);
}

// Every rank reads the same list, so all of them fail in the same exchange.
void require_one_search(SolveState& state, std::vector<RankFingerprint> const& fingerprints) {
  if (auto const disagreement = describe_fingerprint_disagreement(fingerprints)) {
    state.stop_exchanged = true;
    fail("solve stopped: ", *disagreement);
  }
}

[[noreturn]] void fail_for_stopped_ranks(SolveState& state, std::vector<int> const& ranks) {
  state.stop_exchanged = true;
  std::string names;
  for (int rank : ranks) names += (names.empty() ? "" : ", ") + std::to_string(rank);
  fail("solve stopped: rank", ranks.size() > 1 ? "s " : " ", names, ranks.size() > 1 ? " were" : " was",
       " interrupted or failed");
}

// A rank that wants no more work tells the scheduler where its work is not
// complete (the available count when it is), so that a walk ending in this
// exchange resumes there.
DynamicChunkAssignment exchange_chunk(SolveState& state, int positions, bool wants_work, bool stopping) {
  auto const start = state.clock();
  std::uint64_t const offset = wants_work ? state.offset : std::min(state.unpriced_offset, state.available);
  DynamicChunkAssignment assignment =
      state.options().dynamic_chunk_sync(offset, positions, wants_work, state.available, stopping, state.fingerprint);
  state.exchange_time += state.clock() - start;
  ++state.exchanges;
  if (!assignment.stopped_ranks.empty()) fail_for_stopped_ranks(state, assignment.stopped_ranks);
  require_one_search(state, assignment.fingerprints);
  return assignment;
}

StrideAgreement exchange_stride(SolveState& state, int m, std::uint64_t stride, bool stopping) {
  auto const start = state.clock();
  StrideAgreement agreement = state.options().adaptive_stride_sync(m, stride, stopping, state.fingerprint);
  state.exchange_time += state.clock() - start;
  (m == 9 ? state.stride_synced_9 : state.stride_synced_19) = true;
  if (!agreement.stopped_ranks.empty()) fail_for_stopped_ranks(state, agreement.stopped_ranks);
  require_one_search(state, agreement.fingerprints);
  return agreement;
}

// The exchange the other ranks meet this rank in next, if any: `stopping`
// tells them this rank stops; otherwise it only learns who stopped. Either
// way the exchange names the stopped ranks and fails.
void join_next_exchange(SolveState& state, bool stopping) {
  if (state.time_budget && state.options().adaptive_stride_sync) {
    for (int m : {9, 19}) {
      if (stride_exchange_due(state, m)) {
        exchange_stride(state, m, 1, stopping);
        return;
      }
    }
  }
  if (state.schedule) exchange_chunk(state, 1, false, stopping);
}

// A rank that stops on its own must not leave the others waiting for it in
// an exchange; its own error is the one it raises.
void tell_other_ranks_of_stop(SolveState& state) {
  if (state.stop_exchanged) return;
  try {
    join_next_exchange(state, true);
  } catch (...) {
  }
}

// A window cut inside its candidate `finished` holds only the candidates
// before it: the walk goes on there, so that a call resumed at next_offset
// prices the cut candidate whole and skips nothing.
void resume_at_unfinished_candidate(SolveState& state, PrimarySliceWindow const& window, std::size_t finished) {
  std::uint64_t const index = window.candidates[finished].candidate_index;
  std::uint64_t const offset = window.requested_offset + (index - window.start_index);
  LocalEnumerationLoopSummary& loop = state.result.local_enumeration_loop;
  loop.next_offset = offset;
  loop.has_more = true;
  state.unpriced_offset = std::min(state.unpriced_offset, offset);
}

// Swaps a window into a place and back out when it goes out of scope.
class LentWindow {
 public:
  LentWindow(PrimarySliceWindow& place, PrimarySliceWindow& window) : place_(place), window_(window) {
    std::swap(place_, window_);
  }
  ~LentWindow() { std::swap(place_, window_); }
  LentWindow(LentWindow const&) = delete;
  LentWindow& operator=(LentWindow const&) = delete;

 private:
  PrimarySliceWindow& place_;
  PrimarySliceWindow& window_;
};

// Leaves the fixed-stride walk of this call prices at most: its windows'
// primary candidates times the other recipes' counts, saturating; 0 when a
// scheduler or a time budget decides the walk.
std::uint64_t fixed_walk_leaves(SolveState const& state) {
  SolveOptions const& options = state.options();
  if (state.schedule || state.time_budget) return 0;
  SearchSpaceSummary const& summary = state.result.search_space;
  int const primary = summary.work_slice.primary_recipe_index;
  std::uint64_t const most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t const offset = std::min(options.local_enumeration_offset, state.available);
  std::uint64_t const remaining = state.available - offset;
  std::uint64_t leaves = remaining == 0 ? 0 : (remaining - 1) / state.stride + 1;
  if (!options.enumeration_exhaust_all) {
    auto const windows = static_cast<std::uint64_t>(std::max(options.local_enumeration_max_chunks, 1));
    auto const chunk = static_cast<std::uint64_t>(state.sizing.chunk);
    leaves = std::min(leaves, windows > most / chunk ? most : windows * chunk);
  }
  for (std::size_t r = 0; r < summary.entries.size(); ++r) {
    if (static_cast<int>(r) == primary) continue;
    std::uint64_t const count = std::max<std::uint64_t>(summary.entries[r].jobsize_u64, 1);
    leaves = leaves > most / count ? most : leaves * count;
  }
  return leaves;
}

// A walk that keeps its entries is refused before its first window when they
// cannot all fit; a walk whose length a scheduler or a time budget decides is
// checked window by window.
void require_walk_entries_memory(SolveState const& state) {
  SolveOptions const& options = state.options();
  if (options.enumeration_save_memory) return;
  std::uint64_t const leaves = fixed_walk_leaves(state);
  if (leaves == 0) return;
  std::size_t const positions = state.result.search_space.first_enumeration.candidate_indices.size();
  long double const bytes =
      static_cast<long double>(leaves) * kept_entry_bytes(state.input.ready, positions, options.kept_entry_copy);
  bool const saturated = leaves == std::numeric_limits<std::uint64_t>::max();
  require_memory(bytes, "the entries of the walk (" + std::string(saturated ? "over " : "") + std::to_string(leaves) +
                            " configurations) kept without enumeration_save_memory");
}

// A recipe whose placed species outnumber its pool has no candidate at all;
// walking it would price placeholder assignments.
void require_candidates(SearchSpaceSummary const& summary) {
  for (SearchSpaceEntry const& entry : summary.entries) {
    if (entry.unchanged_count < 0) {
      fail("solve: recipe '", entry.from, "' has no candidates: its modifications place ",
           entry.random_pickup - entry.unchanged_count, " sites on a pool of random_pickup=", entry.random_pickup);
    }
  }
}

// A new extreme's structure under the solve's name; `reported`, when given,
// receives a copy.
void keep_extreme(StructureSnapshot& found, std::string label, StructureSnapshot& seen, bool& seen_present,
                  StructureSnapshot* reported) {
  seen = {std::move(found.structure), found.energy, std::move(label)};
  seen_present = true;
  if (reported != nullptr) *reported = seen;
}

// Which exchanges this rank makes, from the options and the runtime alone.
void plan_exchanges(SolveState& state) {
  SolveInput const& input = state.input;
  SolveOptions const& options = input.options;
  // A world_size below 1 is refused; its rank still plans the exchanges its
  // hooks connect it to, so that it can tell the other ranks that it stops.
  bool const several = input.runtime.world_size != 1;
  state.schedule = options.mpi_dynamic_chunking && static_cast<bool>(options.dynamic_chunk_sync) && several;
  state.sizing.resize = options.mpi_dynamic_chunking && several;
  state.time_budget = options.running_index_delta < 0;
}

void set_up_solve(SolveState& state) {
  SolveInput const& input = state.input;
  SolveOptions const& options = input.options;
  SolveResult& result = state.result;
  ReadyModel const& ready = input.ready;

  // Known before anything can fail, so that a failing rank knows which
  // exchanges the others expect of it.
  state.fingerprint = search_fingerprint(input);
  plan_exchanges(state);
  require_rank_in_world(input.runtime);

  state.rg = solve_image_factor(ready);
  state.chop = solve_chop_level(ready);
  // One sum or cache build over thousands of sites takes seconds: a cache
  // that cannot fit is refused before either.
  require_solve_cache_memory(ready, options, input.runtime);
  CancelPoll poll(options.cancel, "solve cancelled");
  if (options.swap_loop_enabled && options.max_swap > 0) {
    state.initial = evaluate_ready_energy_recording(ready, state.rg, state.chop, poll, state.replay);
  } else {
    state.initial = evaluate_ready_energy(ready, state.rg, state.chop, poll);
  }
  result.global_count_total = 1;
  result.global_e_min = state.initial.total;
  result.global_e_max = state.initial.total;
  result.total_cpu_time = elapsed_seconds(state);

  result.search_space = analyze_search_space(ready, options.cancel);
  require_candidates(result.search_space);
  require_vacancies_without_charge(ready, "solve");
  ParallelRuntimeOptions slice_runtime = input.runtime;
  if (state.schedule) {
    // The scheduler hands out the work, so every rank sees the whole range.
    slice_runtime.world_size = 1;
    slice_runtime.rank = 0;
  }
  result.search_space.work_slice = analyze_work_slice(result.search_space, slice_runtime);
  state.time_budget = state.time_budget || result.search_space.work_slice.has_saturated_jobsize;
  result.search_space.first_enumeration = analyze_first_enumeration(ready, result.search_space);

  LocalEnumerationLoopSummary& loop = result.local_enumeration_loop;
  loop.initial_offset = options.local_enumeration_offset;
  loop.chunk_limit = options.local_enumeration_limit;
  loop.max_chunks = std::max(options.local_enumeration_max_chunks, 1);
  loop.exhaust_all = options.enumeration_exhaust_all;

  ChunkSizing& sizing = state.sizing;
  if (options.mpi_dynamic_chunking) {
    result.messages.push_back("[SOLVE] mpi_dynamic_chunking=true chunk_min=" + std::to_string(options.mpi_chunk_min) +
                              " chunk_max=" + std::to_string(options.mpi_chunk_max) + " heartbeat=" +
                              std::to_string(options.mpi_scheduler_heartbeat) + " (scheduler hook enabled)");
  }
  sizing.chunk_min = clamp_chunk_option(options.mpi_chunk_min);
  sizing.chunk_max = std::max(clamp_chunk_option(options.mpi_chunk_max), sizing.chunk_min);
  sizing.heartbeat = options.mpi_scheduler_heartbeat > 0 ? options.mpi_scheduler_heartbeat : 1;
  int const limit = options.local_enumeration_limit;
  if (sizing.resize) {
    sizing.chunk = limit <= 1 ? sizing.chunk_min : std::clamp(limit, sizing.chunk_min, sizing.chunk_max);
  } else {
    sizing.chunk = limit <= 1 ? 1 : limit;
  }

  WindowEvaluation& evaluation = result.window_evaluation;
  evaluation.local_e_min = std::numeric_limits<long double>::infinity();
  evaluation.local_e_max = -std::numeric_limits<long double>::infinity();
  evaluation.recipe_index = result.search_space.work_slice.primary_recipe_index;
  state.stride = options.local_enumeration_stride == 0 ? 1 : options.local_enumeration_stride;

  SearchSpaceSummary const& summary = result.search_space;
  int const p = summary.work_slice.primary_recipe_index;
  if (p >= 0) {
    if (WorkSliceRange const* range = find_primary_range(summary.work_slice)) {
      state.available = count_range_positions(*range);
    }
    require_walk_entries_memory(state);
    StructureModel structure = materialize_canonical_structure(ready);
    if (ready.recipes.size() == summary.entries.size()) {
      std::vector<CandidateWindowEntry> firsts;
      bool all_labelled = true;
      for (SearchSpaceEntry const& entry : summary.entries) {
        if (entry.first_candidate_labels.empty()) all_labelled = false;
        firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
      }
      if (all_labelled) structure = structure_from_ready(build_candidate_ready(ready, summary, firsts));
    }
    state.cache = std::make_unique<SwapEnergyCache>(create_swap_energy_cache(structure, state.rg, state.chop, poll));
    state.cache_built_on = std::move(structure);
  }
  state.offset = options.local_enumeration_offset;
  state.walk_leaves = fixed_walk_leaves(state);
}

void run_fixed_stride_loop(SolveState& state) {
  SolveOptions const& options = state.options();
  LocalEnumerationLoopSummary& loop = state.result.local_enumeration_loop;
  int count = 0;
  bool stopped = false;  // only under scheduling: this rank takes no more work
  state.toggle = true;
  while (true) {
    throw_if_solve_cancelled(options);
    if (!options.enumeration_exhaust_all && count >= loop.max_chunks) stopped = true;
    if (state.schedule) {
      SchedulePass const pass = schedule_next_window(state, !stopped, state.sizing.chunk, state.stride, true);
      if (pass == SchedulePass::leave) break;
      if (pass == SchedulePass::idle) {
        stopped = true;
        continue;
      }
    } else if (stopped) {
      break;
    }
    PrimarySliceWindow& window = build_next_window(state, state.sizing.chunk, state.stride);
    if (window.decoded_count == 0) {
      loop.next_offset = window.next_offset;
      loop.has_more = window.has_more;
      if (!state.schedule) break;
      stopped = true;
      continue;
    }
    evaluate_window_chunk(state, window, false, state.stride, false);
    update_dynamic_chunk_size(state.sizing, loop, state.result.messages, window.decoded_count, window.has_more);
    throw_if_solve_cancelled(options);
    state.offset = window.next_offset;
    state.toggle = window.decode_toggle;
    if (!window.has_more) {
      if (!state.schedule) break;
      stopped = true;
      continue;
    }
    ++count;
  }
}

}  // namespace

int solve_image_factor(ReadyModel const& ready) { return ready.rg_find_factor > 0 ? ready.rg_find_factor : 1; }

long double solve_chop_level(ReadyModel const& ready) {
  // NaN admits no distance and infinity every one: no level to fall back on.
  if (!std::isfinite(ready.chop_level)) {
    fail("solve: the ready model's chop_level is not a finite number: ", ready.chop_level);
  }
  return ready.chop_level > 0.0L ? ready.chop_level : 8.0L;
}

void require_solve_cache_memory(ReadyModel const& ready, SolveOptions const& options,
                                ParallelRuntimeOptions const& runtime) {
  // The walk prices on a cache whenever there is a recipe; without one only
  // the swap stage builds one, on the host (rank 0) or on given sites.
  bool const swap_stage = options.swap_loop_enabled && options.max_swap > 0;
  bool const swap_start =
      runtime.rank == 0 || (options.swap_loop_seed_source == 3 && !options.swap_loop_starting_sites.empty());
  if (ready.recipes.empty() && !(swap_stage && swap_start)) return;
  require_swap_energy_cache_memory(ready, solve_image_factor(ready), solve_chop_level(ready));
}

long double elapsed_seconds(SolveState const& state, std::chrono::steady_clock::time_point now) {
  auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.start).count();
  return static_cast<long double>(ns) / 1000000000.0L;
}

long double elapsed_seconds(SolveState const& state) { return elapsed_seconds(state, state.clock()); }

void throw_if_solve_cancelled(SolveOptions const& options) {
  if (options.cancel && options.cancel()) fail("solve cancelled");
}

PrimarySliceWindow& build_next_window(SolveState& state, int most, std::uint64_t stride) {
  PrimarySliceWindow& window = state.window;
  ReadyModel const& ready = state.input.ready;
  SearchSpaceSummary& summary = state.result.search_space;
  if (!state.cache) {
    // The plain evaluator reads every candidate's lists.
    build_primary_slice_window_into(ready, summary, state.offset, most, stride, state.toggle, state.scratch_a,
                                    state.scratch_b, window);
  } else {
    // The nested walk steps or decodes the candidates itself: their lists,
    // a label per pool position, would cost more than its leaves.
    build_primary_slice_window_indices_into(ready, summary, state.offset, most, stride, state.toggle, window);
  }
  if (!state.window_stored) {
    if (window.lists_decoded) {
      summary.primary_slice_window = window;
    } else {
      build_primary_slice_window_into(ready, summary, state.offset, most, stride, state.toggle, state.scratch_a,
                                      state.scratch_b, summary.primary_slice_window);
    }
    state.window_stored = true;
  }
  return window;
}

SchedulePass schedule_next_window(SolveState& state, bool wants_work, int most, std::uint64_t stride, bool sets_chunk) {
  LocalEnumerationLoopSummary& loop = state.result.local_enumeration_loop;
  DynamicChunkAssignment const assignment = exchange_chunk(state, positions_for(most, stride), wants_work, false);
  if (wants_work && has_hook_work(assignment)) {
    state.offset = assignment.offset;
    state.granted = candidates_in(assignment.chunk_limit, stride);
    if (sets_chunk) {
      state.sizing.chunk = state.granted;
      loop.chunk_limit = state.granted;
    }
    return SchedulePass::work;
  }
  if (assignment.any_assigned) return SchedulePass::idle;
  // The same position on every rank, so a following call continues the walk.
  loop.next_offset = assignment.offset;
  loop.has_more = assignment.offset < state.available;
  return SchedulePass::leave;
}

std::uint64_t agree_stride(SolveState& state, int m, std::uint64_t stride) {
  std::uint64_t const agreed = exchange_stride(state, m, stride, false).stride;
  return agreed == 0 ? 1 : agreed;
}

bool stride_exchange_due(SolveState const& state, int m) {
  if (m == 9) return !state.stride_synced_9 && (!state.schedule || state.exchanges >= 10);
  return state.stride_synced_9 && !state.stride_synced_19 && (!state.schedule || state.exchanges >= 20);
}

void evaluate_window_chunk(SolveState& state, PrimarySliceWindow& window, bool adaptive, std::uint64_t active_stride,
                           bool monitoring) {
  SolveInput const& input = state.input;
  SolveOptions const& options = input.options;
  SolveResult& result = state.result;
  LocalEnumerationLoopSummary& loop = result.local_enumeration_loop;
  loop.next_offset = window.next_offset;
  loop.has_more = window.has_more;
  if (window.decoded_count == 0) return;

  // The evaluators read the window from the search space: it is lent there
  // (and the call's first window put aside) rather than copied with the
  // whole summary, which would cost more than a window of cheap leaves.
  LentWindow const lent(result.search_space.primary_slice_window, window);
  SearchSpaceSummary const& summary = result.search_space;
  // While lent, `window` holds what was put aside: read the window from here.
  PrimarySliceWindow const& lent_window = summary.primary_slice_window;
  if (!options.enumeration_save_memory) {
    require_memory(window_entries_bytes(input.ready, summary, result.window_evaluation.entries.size(),
                                        options.kept_entry_copy),
                   "the entries of a window kept without enumeration_save_memory");
  }
  ProgressPoint chunk_point;
  chunk_point.available_count = lent_window.available_count;
  chunk_point.active_stride = active_stride;
  if (!monitoring) emit_solve_progress(state, loop, "solve.chunk.started", nullptr, chunk_point);

  bool budget_reached = false;
  WindowEvaluation evaluation;
  if (!adaptive && !state.cache) {
    evaluation =
        evaluate_primary_slice_window(input.ready, summary, state.rg, state.chop, options.enumeration_save_memory);
  } else {
    NestedWindowProgress progress;
    if (options.running_index_delta < 0 || (!monitoring && options.progress_callback)) {
      progress = make_nested_window_progress(state, lent_window, active_stride, monitoring, budget_reached);
    }
    NestedWindowControl control;
    control.cancel = options.cancel;
    control.clock = state.clock;
    control.potentials = &state.potentials;
    control.carry = &state.carry;
    control.walk_leaves = state.walk_leaves;
    control.snapshot_below = result.window_evaluation.local_e_min;
    control.snapshot_above = result.window_evaluation.local_e_max;
    std::size_t finished = 0;
    control.finished_candidates = &finished;
    evaluation = evaluate_nested_primary_slice_window(input.ready, summary, state.rg, state.chop, state.cache.get(),
                                                      options.enumeration_save_memory, progress, control);
    if (finished < lent_window.candidates.size()) resume_at_unfinished_candidate(state, lent_window, finished);
  }
  if (budget_reached) result.messages.push_back("[SOLVE] adaptive_time_budget_reached_in_nested=true");

  // A scheduled time-budget call may hand this window on to the next call.
  bool const ledger = keeps_window_ledger(state);
  std::size_t const ordinal = state.ledger.windows.size();
  if (ledger) note_window(state, lent_window.requested_offset);
  if (loop.processed_chunks < kInt32Max) ++loop.processed_chunks;
  loop.processed_candidates += evaluation.local_count_total;
  WindowEvaluation& total = result.window_evaluation;
  if (total.recipe_index < 0) total.recipe_index = evaluation.recipe_index;
  total.local_count_total += evaluation.local_count_total;

  EnergyStats& table = result.local_reduction.local_energy_table;
  EnergyStats const& stats = evaluation.stats;
  if (stats.count != 0) {
    if (table.count == 0) {
      table = stats;
    } else {
      if (stats.min_e < table.min_e) table.min_e = stats.min_e;
      if (stats.max_e > table.max_e) table.max_e = stats.max_e;
      table.count += stats.count;
      table.sum_e += stats.sum_e;
      table.sum_e2 += stats.sum_e2;
    }
  }
  if (!options.enumeration_save_memory) {
    total.entries.insert(total.entries.end(), std::make_move_iterator(evaluation.entries.begin()),
                         std::make_move_iterator(evaluation.entries.end()));
  }
  if (evaluation.local_count_total != 0) {
    std::string const& prefix = input.ready.output_prefix;
    // Without entries the result holds the extremes already during the loop.
    bool const report = options.enumeration_save_memory;
    if (evaluation.local_e_min < total.local_e_min) {
      total.local_e_min = evaluation.local_e_min;
      total.local_best_candidate_index = evaluation.local_best_candidate_index;
      if (evaluation.best_present) {
        if (ledger) note_replaced(state.ledger.best, ordinal, state.best_seen, state.best_seen_present);
        keep_extreme(evaluation.best, prefix + "::best", state.best_seen, state.best_seen_present,
                     report ? &result.best : nullptr);
      }
    }
    if (evaluation.local_e_max > total.local_e_max) {
      total.local_e_max = evaluation.local_e_max;
      total.local_worst_candidate_index = evaluation.local_worst_candidate_index;
      if (evaluation.worst_present) {
        if (ledger) note_replaced(state.ledger.worst, ordinal, state.worst_seen, state.worst_seen_present);
        keep_extreme(evaluation.worst, prefix + "::worst", state.worst_seen, state.worst_seen_present,
                     report ? &result.worst : nullptr);
      }
    }
  }
  if (!monitoring) emit_solve_progress(state, loop, "solve.chunk", &result.best, chunk_point);
}

SolveResult solve_with_clock(SolveInput const& input, SolveClock const& clock) {
  SolveClock const steady = [] { return std::chrono::steady_clock::now(); };
  SolveState state(input, clock ? clock : steady);
  state.start = state.clock();
  try {
    set_up_solve(state);
    SolveOptions const& options = input.options;
    if (options.running_index_delta < 0) {
      run_time_budget_loop(state, -static_cast<long double>(options.running_index_delta), false);
    } else if (state.time_budget) {
      run_time_budget_loop(state, 3600.0L, true);
    } else {
      run_fixed_stride_loop(state);
    }
    close_nested_walk(state.carry);
  } catch (PeerStopPending const&) {
    try {
      join_next_exchange(state, false);
    } catch (...) {
      // Interrupted itself on the way: the others still wait to hear it.
      tell_other_ranks_of_stop(state);
      throw;
    }
    throw;  // no exchange was left to name the rank
  } catch (...) {
    tell_other_ranks_of_stop(state);
    throw;
  }
  finish_solve(state);
  return std::move(state.result);
}

void join_first_exchange_as_stopped(SolveInput const& input) {
  SolveState state(input, [] { return std::chrono::steady_clock::now(); });
  plan_exchanges(state);
  tell_other_ranks_of_stop(state);
}

}  // namespace zel::solve_steps

namespace zel {

SolveResult solve(SolveInput const& input) { return solve_steps::solve_with_clock(input, {}); }

}  // namespace zel
