// Combination of the per-rank results of a solve into one global view, with
// and without the structures.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/records.hpp"
#include "core/solve/solve_records.hpp"
#include "core/solve/window_evaluation.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::solve_steps {

// Extremes belong to the earliest input in list order that holds them; only
// inputs with samples take part in them.
struct GlobalReductionScalars {
  int world_size = 0;          // number of inputs, sampled or not (three calls of one rank: 3)
  int contributing_ranks = 0;  // inputs with has_samples
  int missing_ranks = 0;       // ranks of the inputs' world absent, or whose given calls leave a gap between them
  std::uint64_t total_processed_candidates = 0;
  std::uint64_t total_processed_chunks = 0;  // chunks summed with their sign
  bool any_has_more = false;                 // some input has more: the last call of some rank
  bool any_exhaust_all = false;
  bool has_samples = false;
  long double global_e_min = 0.0L;   // eV
  long double global_e_max = 0.0L;   // eV
  int which_rank_global_e_min = -1;  // `rank` field of the owning input
  int which_rank_global_e_max = -1;
  std::uint64_t global_e_min_candidate_index = 0;
  std::uint64_t global_e_max_candidate_index = 0;
  long double global_de_min_swap = 0.0L;  // eV, of the owner of global_e_min
  int global_swap_count = 0;              // of the owner of global_e_min
  long double total_de_min_swap = 0.0L;   // eV, over the sampled inputs
  int total_swap_count = 0;               // over the sampled inputs
  bool global_best_structure_present = false;
  bool global_worst_structure_present = false;
  int primary_recipe_index = -1;  // of the first sampled input
  bool primary_recipe_consistent = true;
  EnergyStats global_energy_table;
};

// The combination with the structures of the two extremes.
struct GlobalReductionSummary : GlobalReductionScalars {
  StructureModel global_best_structure;   // empty unless present
  StructureModel global_worst_structure;  // empty unless present
};

LocalReductionScalars extract_local_reduction_scalars(LocalReductionSummary const& summary);

// Both combines merge in list order by the same rules, so the scalar fields
// agree whichever form was gathered. Both fail, naming the ranks, when the
// inputs' known search fingerprints differ: such inputs come from different
// searches and have no meaningful combination. They also fail when the inputs
// name different world sizes or a rank outside its world, or give one call of
// a rank twice or calls that overlap, so that no work is counted twice; a
// call that neither covers a range nor carries work takes no part in that
// check. A rank may be given as the calls of its walk; a world whose ranks are
// not all there, or whose calls leave a gap between them, combines to a
// result that says so in missing_ranks. A sum that does not fit its field
// (the counts of candidates, chunks and energies, the swap count) fails,
// naming the field, rather than wrapping.
GlobalReductionScalars combine_local_reduction_scalars(std::vector<LocalReductionScalars> const& inputs);
GlobalReductionSummary combine_local_reductions(std::vector<LocalReductionSummary> const& inputs);
// The same answering the poll between inputs.
GlobalReductionSummary combine_local_reductions(std::vector<LocalReductionSummary> const& inputs, CancelPoll& poll);

}  // namespace zel::solve_steps
