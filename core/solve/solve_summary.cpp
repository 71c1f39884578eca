/*
 * Closes a solve in a fixed order. The enumeration loop's counters and extremes are copied into
 * the rank's local reduction and the result's global fields, and the "[SOLVE] " summary lines are
 * appended. Fallback best and worst structures are then named, and the greedy swap loop runs last.
 * Every step reads and writes the one SolveState, and later steps rely on earlier ones:
 * run_swap_stage reads has_samples and best.energy as close_enumeration, write_summary_lines and
 * name_best_and_worst left them.
 */
#include "core/solve/solve_summary.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/model/canonical_supercell.hpp"
#include "core/solve/solve_progress.hpp"
#include "core/solve/swap_loop.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {
namespace {

// Relative difference below which the swap stage's full total and the
// enumeration's total are taken for rounding of the same energy: a thousand
// times what the two evaluations of one structure differ by.
constexpr long double swap_stage_relative_rounding = 1e-12L;

// Spells flags as lowercase "true" or "false" in the summary lines.
std::string flag_text(bool value) { return value ? "true" : "false"; }

// Local reduction and the summary energies from the enumeration alone.
void close_enumeration(SolveState& state) {
  SolveResult& result = state.result;
  SolveInput const& input = state.input;
  WindowEvaluation& evaluation = result.window_evaluation;
  LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
  LocalReductionSummary& reduction = result.local_reduction;
  // With no candidate counted, the evaluation's extremes are forced to zero so no leftover value
  // survives in them.
  if (evaluation.local_count_total == 0) {
    evaluation.local_e_min = 0.0L;
    evaluation.local_e_max = 0.0L;
  }
  reduction.rank = input.runtime.rank;
  // A non-positive world size is reported as 1, so the summary always names at least one rank.
  reduction.world_size = input.runtime.world_size > 0 ? input.runtime.world_size : 1;
  reduction.primary_recipe_index = result.search_space.work_slice.primary_recipe_index;
  reduction.processed_chunks = loop.processed_chunks;
  reduction.processed_candidates = loop.processed_candidates;
  reduction.initial_offset = loop.initial_offset;
  reduction.next_offset = loop.next_offset;
  reduction.has_more = loop.has_more;
  reduction.exhaust_all = input.options.enumeration_exhaust_all;
  reduction.search_fingerprint = state.fingerprint;
  // The result's table is a copy taken here; when the swap stage later adds its start to the
  // reduction's table, it copies the table over again.
  result.energy_table = reduction.local_energy_table;
  if (evaluation.local_count_total != 0) {
    reduction.has_samples = true;
    reduction.local_e_min = evaluation.local_e_min;
    reduction.local_e_max = evaluation.local_e_max;
    reduction.local_best_candidate_index = evaluation.local_best_candidate_index;
    reduction.local_worst_candidate_index = evaluation.local_worst_candidate_index;
    // In both branches the global count comes from the energy table; only the source of the
    // extremes differs.
    result.global_count_total = result.energy_table.count;
    result.global_e_min = evaluation.local_e_min;
    result.global_e_max = evaluation.local_e_max;
    // Energies are attached only to snapshots that already hold sites; an empty snapshot is left
    // for name_best_and_worst.
    if (!result.best.structure.sites.empty()) result.best.energy = result.global_e_min;
    if (!result.worst.structure.sites.empty()) result.worst.energy = result.global_e_max;
  } else {
    // With no evaluated candidates the extremes fall back to the energy table's own min and max.
    result.global_count_total = result.energy_table.count;
    result.global_e_min = result.energy_table.min_e;
    result.global_e_max = result.energy_table.max_e;
  }
}

void write_summary_lines(SolveState& state) {
  SolveResult& result = state.result;
  SolveOptions const& options = state.options();
  std::vector<std::string>& messages = result.messages;
  SearchSpaceSummary const& space = result.search_space;
  LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
  // These two lines are always written; the second formats the initial evaluation's rg factor,
  // total and site count with the " *single_config" tag.
  messages.push_back("[SOLVE] single-configuration shared-Ewald path reached");
  messages.push_back(format_ewald_log_line(state.initial.rg_find_factor, state.initial.total,
                                           static_cast<unsigned long>(state.initial.n_site), " *single_config"));
  if (space.primary_recipe_index >= 0) {
    messages.push_back("[SOLVE] primary_recipe_index=" + std::to_string(space.primary_recipe_index));
  }
  int const p = space.work_slice.primary_recipe_index;
  // The index is bounds-checked before use, and the slice prints 1-based with saturating addition,
  // so an end at the 64-bit maximum prints the maximum instead of wrapping to 0. Example: range
  // {0, 9} prints "primary_slice=1:10".
  if (p >= 0 && static_cast<std::size_t>(p) < space.work_slice.recipe_ranges.size()) {
    WorkSliceRange const& range = space.work_slice.recipe_ranges[static_cast<std::size_t>(p)];
    messages.push_back("[SOLVE] primary_slice=" + std::to_string(saturating_add_u64(range.start, 1)) + ":" +
                       std::to_string(saturating_add_u64(range.end, 1)));
  }
  if (space.first_enumeration.recipe_index >= 0) {
    messages.push_back("[SOLVE] first_enumeration_index=" + std::to_string(space.first_enumeration.candidate_index));
  }
  PrimarySliceWindow const& window = space.primary_slice_window;
  // The thirteen window and loop lines appear only when the window holds candidates or the loop
  // processed some.
  if (!window.candidates.empty() || loop.processed_candidates != 0) {
    messages.push_back("[SOLVE] primary_slice_window_size=" + std::to_string(window.candidates.size()));
    messages.push_back("[SOLVE] primary_slice_available=" + std::to_string(window.available_count));
    messages.push_back("[SOLVE] primary_slice_decoded=" + std::to_string(window.decoded_count));
    messages.push_back("[SOLVE] primary_slice_offset=" + std::to_string(options.local_enumeration_offset));
    messages.push_back("[SOLVE] primary_slice_next_offset=" + std::to_string(window.next_offset));
    messages.push_back("[SOLVE] primary_slice_has_more=" + flag_text(window.has_more));
    messages.push_back("[SOLVE] local_loop_exhaust_all=" + flag_text(options.enumeration_exhaust_all));
    messages.push_back("[SOLVE] local_chunks_processed=" + std::to_string(loop.processed_chunks));
    messages.push_back("[SOLVE] local_candidates_processed=" + std::to_string(loop.processed_candidates));
    messages.push_back("[SOLVE] local_loop_next_offset=" + std::to_string(loop.next_offset));
    messages.push_back("[SOLVE] local_loop_has_more=" + flag_text(loop.has_more));
    messages.push_back("[SOLVE] local_reduce_rank=" + std::to_string(result.local_reduction.rank));
    messages.push_back("[SOLVE] local_reduce_world_size=" + std::to_string(result.local_reduction.world_size));
  }
  EnergyStats const& table = result.energy_table;
  if (table.count != 0) {
    messages.push_back("[SOLVE] enumeration_local_min=" + format_solve_real(table.min_e));
    messages.push_back("[SOLVE] enumeration_local_max=" + format_solve_real(table.max_e));
    messages.push_back("[SOLVE] enumeration_local_count=" + std::to_string(table.count));
    // In save-memory mode the snapshots seen during evaluation are not used, and best and worst
    // keep what close_enumeration left.
    if (!options.enumeration_save_memory) {
      // The evaluation's own extremes: under nesting several entries share a
      // primary index, and only these belong to the reported energies.
      if (state.best_seen_present) result.best = state.best_seen;
      if (state.worst_seen_present) result.worst = state.worst_seen;
    }
  }
  // Runs after the possible overwrite above, so a snapshot copied from best_seen or worst_seen
  // carries the global extreme, not the energy it was recorded with.
  if (result.local_reduction.has_samples) {
    result.best.energy = result.global_e_min;
    result.worst.energy = result.global_e_max;
  }
  // Cache counters are reported only when an incremental cache exists on the state.
  if (state.cache) {
    SwapCacheStats const& stats = state.cache->stats;
    messages.push_back("[SOLVE] enumeration_incremental_mEwald=true");
    messages.push_back("[SOLVE] enumeration_mEwald_diff_evaluations=" + std::to_string(stats.diff_evaluations));
    messages.push_back("[SOLVE] enumeration_mEwald_real_updates=" + std::to_string(stats.real_incremental_updates));
    messages.push_back("[SOLVE] enumeration_mEwald_recip_updates=" + std::to_string(stats.recip_incremental_updates));
  }
}

// An empty label means no snapshot was taken, so a fallback labelled with the output prefix is put
// in its place. When samples exist, any best or worst that holds sites is then copied into the
// reduction as its local structure.
void name_best_and_worst(SolveState& state) {
  SolveResult& result = state.result;
  std::string const& prefix = state.input.ready.output_prefix;
  // Nothing found: a space without recipes is the host, which the initial
  // evaluation priced. With recipes no structure of this walk was priced, and
  // none is reported.
  auto nothing_found = [&state](std::string label) -> StructureSnapshot {
    // With recipes the fallback has no sites and energy 0, so the swap stage later refuses to seed
    // from it.
    if (!state.input.ready.recipes.empty()) return {StructureModel{}, 0.0L, std::move(label)};
    return {materialize_canonical_structure(state.input.ready), state.initial.total, std::move(label)};
  };
  if (result.best.label.empty()) result.best = nothing_found(prefix + "::best");
  if (result.worst.label.empty()) result.worst = nothing_found(prefix + "::worst");
  LocalReductionSummary& reduction = result.local_reduction;
  if (reduction.has_samples) {
    if (!result.best.structure.sites.empty()) {
      reduction.local_best_structure = result.best.structure;
      reduction.local_best_structure_present = true;
    }
    if (!result.worst.structure.sites.empty()) {
      reduction.local_worst_structure = result.worst.structure;
      reduction.local_worst_structure_present = true;
    }
  }
}

void emit_swap_stage(SolveState const& state, std::string const& stage) {
  emit_solve_progress(state, state.result.local_enumeration_loop, stage, nullptr, ProgressPoint{});
}

void run_swap_stage(SolveState& state) {
  SolveResult& result = state.result;
  SolveOptions const& options = state.options();
  std::vector<std::string>& messages = result.messages;
  if (state.swap_disabled) {
    messages.push_back("[SOLVE] swap_disabled_by_adaptive_stride=true");
    return;
  }
  // With max_swap <= 0 the stage is off and returns without a line, although compute_swap_loop
  // itself would read that value as no limit.
  if (!options.swap_loop_enabled || options.max_swap <= 0) return;
  LocalReductionSummary& reduction = result.local_reduction;
  bool const samples = reduction.has_samples;
  // Seed source 3 with caller-provided sites seeds the loop from those sites, whether or not
  // samples exist.
  bool const external = options.swap_loop_seed_source == 3 && !options.swap_loop_starting_sites.empty();
  // Without samples the loop would start from the canonical structure, which
  // is this rank's own configuration only in a space without recipes (the
  // host, held by rank 0); elsewhere it belongs to some rank's slice, and
  // counting it on every rank that found nothing counts it many times.
  bool const counts_start = !samples && !external && state.input.ready.recipes.empty() && state.input.runtime.rank == 0;
  // Example: rank 1 in a space without recipes, with no samples and no external sites, has
  // counts_start false and skips.
  if (!samples && !external && !counts_start) {
    messages.push_back("[SOLVE] swap_skipped_nothing_enumerated=true");
    return;
  }
  emit_swap_stage(state, "solve.swap.started");

  SwapLoopOptions swap;
  // Any mode other than 2 becomes 1, so compute_swap_loop's mode check never fails from here.
  swap.mode = options.swap_loop_mode == 2 ? 2 : 1;
  swap.max_swap = options.max_swap;
  swap.rg_find_factor = state.rg;
  swap.chop_level = state.chop;
  swap.cancel = options.cancel;
  // source ends as the seed actually used. It stays 3 for external sites and falls back to 0 (the
  // canonical occupation) when 1 or 2 has no samples or names a snapshot without sites.
  int source = options.swap_loop_seed_source;
  bool from_window = false;
  bool from_external = false;
  if (external) {
    swap.starting_sites = options.swap_loop_starting_sites;
    from_external = true;
  } else if ((source == 1 || source == 2) && samples) {
    StructureSnapshot const& seed = source == 1 ? result.best : result.worst;
    if (!seed.structure.sites.empty()) {
      swap.starting_sites = seed.structure.sites;
      from_window = true;
    } else {
      source = 0;
    }
  } else {
    source = 0;
  }

  // The enumeration's cache is offered with the structure it was built on and the recorded replay;
  // compute_swap_loop takes it over only if it fits.
  SwapLoopResult const swapped =
      compute_swap_loop(state.input.ready, swap,
                        ReusableSwapCache{state.cache.get(), &state.cache_built_on, &state.replay});
  reduction.local_swap_count = swapped.swap_count;
  reduction.local_de_min_swap = swapped.de_min_swap;
  // f is the loop's full Ewald total of its final structure, not its tracked incremental total.
  long double const f = swapped.final_total_energy;
  std::string const& prefix = state.input.ready.output_prefix;
  // f is a full Ewald sum, the window's energies chains of cache updates:
  // the two totals of one structure (or of symmetry-equivalent ones) agree to
  // about 1e-15 relative, so only a lower f beyond that rounding is news.
  auto const below = [](long double x, long double reference) {
    // Example: with reference -100 the threshold is -100 - 100e-12 = -100.0000000001, so f =
    // -100.00000000005 is not below it.
    return x < reference - fabsl(reference) * swap_stage_relative_rounding;
  };
  // Without samples there is no enumerated best to beat, so the swap result always becomes the
  // best.
  if (!samples || below(f, result.best.energy)) {
    result.best = {swapped.final_structure, f, prefix + "::swap_best"};
    // From the caller's sites alone the structure is reported, not counted.
    if (samples || counts_start) {
      reduction.local_best_structure = swapped.final_structure;
      reduction.local_best_structure_present = true;
    }
  }
  // A counted start makes the swap's final structure the rank's only sample: it is both best and
  // worst at candidate index 0, the count is 1, and f enters the table.
  if (counts_start) {
    result.global_e_min = f;
    result.global_e_max = f;
    reduction.local_worst_structure = swapped.final_structure;
    reduction.local_worst_structure_present = true;
    reduction.local_e_min = f;
    reduction.local_e_max = f;
    reduction.local_best_candidate_index = 0;
    reduction.local_worst_candidate_index = 0;
    result.global_count_total = 1;
    reduction.has_samples = true;
    add_energy(reduction.local_energy_table, f);
    result.energy_table = reduction.local_energy_table;
  } else if (samples) {
    // With samples, only a change beyond rounding moves an extreme; the max test negates both
    // sides, so f must exceed global_e_max by more than the tolerance.
    if (below(f, result.global_e_min)) result.global_e_min = f;
    if (below(-f, -result.global_e_max)) result.global_e_max = f;
    if (below(f, reduction.local_e_min)) reduction.local_e_min = f;
  }

  messages.push_back("[SOLVE] swap_loop_enabled=true mode=" + std::to_string(swap.mode) +
                     " max_swap=" + std::to_string(options.max_swap));
  messages.push_back("[SOLVE] swap_seeded_from_window=" + flag_text(from_window));
  messages.push_back("[SOLVE] swap_seeded_from_external=" + flag_text(from_external));
  messages.push_back("[SOLVE] swap_seed_source=" + std::to_string(source));
  messages.push_back("[SOLVE] swap_initial_e=" + format_solve_real(swapped.initial_total_energy));
  messages.push_back("[SOLVE] swap_final_e=" + format_solve_real(f));
  messages.push_back("[SOLVE] de_min_swap=" + format_solve_real(swapped.de_min_swap));
  messages.push_back("[SOLVE] swap_count=" + std::to_string(swapped.swap_count));
  // Only the loop's log lines that start with "[SWAP] verify" are forwarded; rfind at position 0
  // is a prefix test.
  for (std::string const& line : swapped.log) {
    if (line.rfind("[SWAP] verify", 0) == 0) messages.push_back(line);
  }
  messages.push_back("[SOLVE] swap_stopped_by_max_swap=" + flag_text(swapped.stopped_by_max_swap));
  messages.push_back("[SOLVE] swap_stopped_by_no_improvement=" + flag_text(swapped.stopped_by_no_improvement));
  emit_swap_stage(state, "solve.swap.done");
}

}  // namespace

// The order matters: write_summary_lines reads has_samples and the global extremes that
// close_enumeration sets. name_best_and_worst runs before the swap stage, which compares against
// best.energy and may replace best.
void finish_solve(SolveState& state) {
  close_enumeration(state);
  write_summary_lines(state);
  // The enumeration's cache has been reported; the swap loop takes it over
  // when it fits its canonical supercell, which spares a second build.
  state.potentials = SitePotentialTable{};
  name_best_and_worst(state);
  run_swap_stage(state);
}

}  // namespace zel::solve_steps
