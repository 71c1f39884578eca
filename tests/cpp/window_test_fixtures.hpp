// Small models shared by the window, nested-window and swap-loop tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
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

// The same summary with its window's candidates as indices alone, as the
// solve's walk hands them to the nested evaluator.
inline SearchSpaceSummary with_window_of_indices(ReadyModel const& ready, SearchSpaceSummary summary) {
  PrimarySliceWindow const& window = summary.primary_slice_window;
  int const most = static_cast<int>(window.candidates.size());
  solve_steps::build_primary_slice_window_indices_into(ready, summary, window.requested_offset, most, 1, true,
                                                       summary.primary_slice_window);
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

// Rock salt (Mg +2, O -2, a = 4.21) repeated by `expansion`, with one of four
// recipe sets. Highly symmetric: many exchanges change the energy only by
// rounding.
inline ReadyModel rock_salt_model(std::array<int, 3> expansion, int recipes) {
  ReadyModel ready;
  long double const a = 4.21L;
  ready.lattice.a = {a, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, a, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, a};
  long double const h = 0.5L;
  ready.atoms = {{"Mg", 2.0L, 0.0L, 0.0L, 0.0L}, {"Mg", 2.0L, h, h, 0.0L}, {"Mg", 2.0L, h, 0.0L, h},
                 {"Mg", 2.0L, 0.0L, h, h},       {"O", -2.0L, h, 0.0L, 0.0L}, {"O", -2.0L, 0.0L, h, 0.0L},
                 {"O", -2.0L, 0.0L, 0.0L, h},    {"O", -2.0L, h, h, h}};
  ready.supercell_expansion = expansion;
  int const pool = 4 * expansion[0] * expansion[1] * expansion[2];
  ReadyRecipe const anions = recipe("O", -2.0L, pool, {{"F", -1.0L, 1}, {"N", -3.0L, 1}});
  ReadyRecipe const cations = recipe("Mg", 2.0L, pool, {{"Li", 1.0L, 1}, {"Al", 3.0L, 1}});
  switch (recipes) {
    case 0: ready.recipes = {anions}; break;
    case 1: ready.recipes = {recipe("O", -2.0L, pool, {{"F", -1.0L, 2}, {"N", -3.0L, 2}})}; break;
    case 2: ready.recipes = {cations}; break;
    default: ready.recipes = {anions, cations}; break;
  }
  return ready;
}

// The canonical occupation with each pool's occupants permuted by a small
// linear congruential generator; seed 0 keeps the canonical occupation.
inline std::vector<Site> shuffled_start(ReadyModel const& ready, unsigned seed) {
  solve_steps::CanonicalStructureWithPools canonical = solve_steps::materialize_canonical_structure_with_pools(ready);
  std::vector<Site>& sites = canonical.structure.sites;
  unsigned state = seed;
  for (std::vector<std::uint64_t> const& pool : canonical.pools) {
    for (std::size_t i = pool.size(); seed != 0 && i > 1; --i) {
      state = state * 1103515245u + 12345u;
      std::size_t const j = (state >> 8) % i;
      std::swap(sites[pool[i - 1]].kind, sites[pool[j]].kind);
      std::swap(sites[pool[i - 1]].oxidation, sites[pool[j]].oxidation);
    }
  }
  return sites;
}

// Full Ewald energy of a structure, rg 1 and chop 8.
inline long double full_energy(StructureModel const& structure) {
  return evaluate_ready_energy(solve_steps::ready_view_from_structure(structure, 1), 1, 8.0L).total;
}

}  // namespace zel::window_test
