// Small models shared by the window, nested-window and swap-loop tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::window_test {

inline ReadyRecipe recipe(std::string from, long double charge, int pickup,
                          std::vector<ReadyRecipeModification> mods) {
  ReadyRecipe r;
  r.from = std::move(from);
  r.oxidation = charge;
  r.random_pickup = pickup;
  r.modifications = std::move(mods);
  return r;
}

// Three A (+2) and three O (-2) sites in a low-symmetry cell, doubled along a:
// twelve sites, six per label, no two occupations related by symmetry. No recipes.
inline ReadyModel twelve_site_model() {
  ReadyModel ready;
  ready.lattice.a = {6.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.3L, 4.0L, 0.0L};
  ready.lattice.c = {0.0L, 0.2L, 4.5L};
  ready.atoms = {{"A", 2.0L, 0.0L, 0.0L, 0.0L},    {"A", 2.0L, 0.33L, 0.5L, 0.1L},
                 {"A", 2.0L, 0.62L, 0.15L, 0.55L}, {"O", -2.0L, 0.15L, 0.3L, 0.7L},
                 {"O", -2.0L, 0.48L, 0.8L, 0.35L}, {"O", -2.0L, 0.8L, 0.6L, 0.9L}};
  ready.supercell_expansion = {2, 1, 1};
  ready.output_prefix = "T12";
  return ready;
}

// The search space of `ready` with a single-rank slice and a window of up to
// max_count primary candidates from `offset`.
inline SearchSpaceSummary window_summary(ReadyModel const& ready, int max_count, std::uint64_t offset = 0) {
  SearchSpaceSummary summary = solve_steps::analyze_search_space(ready);
  summary.work_slice = solve_steps::analyze_work_slice(summary, ParallelRuntimeOptions{});
  summary.first_enumeration = solve_steps::analyze_first_enumeration(ready, summary);
  std::vector<int> scratch_a;
  std::vector<int> scratch_b;
  summary.primary_slice_window =
      solve_steps::build_primary_slice_window(ready, summary, offset, max_count, 1, true, scratch_a, scratch_b);
  return summary;
}

// The twelve sites with two recipes whose canonical occupation puts two B and
// two C on the first A sites and two F and two N on the first O sites, far
// from optimal: a start the swap loops can improve.
inline ReadyModel twelve_site_swap_model() {
  ReadyModel ready = twelve_site_model();
  ready.recipes = {recipe("A", 2.0L, 6, {{"B", 3.0L, 2}, {"C", 1.0L, 2}}),
                   recipe("O", -2.0L, 6, {{"F", -1.0L, 2}, {"N", -3.0L, 2}})};
  return ready;
}

// The cache a solve builds (rg 1, chop 8): on the structure with every
// recipe at its first candidate.
inline solve_steps::SwapEnergyCache first_candidate_cache(ReadyModel const& ready, SearchSpaceSummary const& summary) {
  std::vector<CandidateWindowEntry> firsts;
  for (auto const& entry : summary.entries) {
    firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
  }
  return solve_steps::create_swap_energy_cache(
      solve_steps::structure_from_ready(solve_steps::build_candidate_ready(ready, summary, firsts)), 1, 8.0L);
}

// Full Ewald energy of a structure, rg 1 and chop 8.
inline long double full_energy(StructureModel const& structure) {
  return evaluate_ready_energy(solve_steps::ready_view_from_structure(structure, 1), 1, 8.0L).total;
}

}  // namespace zel::window_test
