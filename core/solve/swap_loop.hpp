// Greedy local optimiser over the recipe pools of the canonical supercell:
// rounds in which each pool commits at most one exchange of two sites'
// occupants that lowers the energy, priced through the energy cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"

namespace zel::solve_steps {

struct SwapLoopOptions {
  int mode = 1;            // 1 best improvement, 2 first improvement; others rejected
  int max_swap = 100;      // limit on accepting rounds; <= 0: no limit
  int rg_find_factor = 1;  // for the cache and the final full evaluation
  long double chop_level = 8.0L;
  std::vector<Site> starting_sites;  // empty: canonical occupation; else kind and oxidation per canonical site
  // Asked each round, before each row of a pool scan and about every tenth of
  // a second within a row; empty: never cancelled; true fails with "swap loop
  // cancelled".
  std::function<bool()> cancel;
};

// One committed exchange.
struct SwapAcceptance {
  int round = 0;                             // 1-based round that committed it
  int recipe_index = 0;                      // pool (= recipe) index
  std::uint64_t site_a_supercell_index = 0;  // earlier site in the pool's order
  std::uint64_t site_b_supercell_index = 0;  // later site in the pool's order
  std::string kind_a_before;
  std::string kind_b_before;
  long double energy_after = 0.0L;  // tracked total after the exchange, eV
  long double denrg = 0.0L;         // energy change, eV; always < 0
};

struct SwapLoopResult {
  StructureModel final_structure;           // canonical supercell with the occupation reached
  long double initial_total_energy = 0.0L;  // cached total of the starting occupation, eV
  long double final_total_energy = 0.0L;    // full Ewald total of the final occupation, eV
  long double de_min_swap = 0.0L;           // final minus initial, eV
  int swap_count = 0;                       // accepting rounds
  bool stopped_by_max_swap = false;
  bool stopped_by_no_improvement = false;
  SwapCacheStats cache_stats;                   // cache counters at the end
  std::vector<SwapAcceptance> committed_swaps;  // commit order
  std::vector<std::string> log;                 // "[SWAP] " lines in order
};

SwapLoopResult compute_swap_loop(ReadyModel const& ready, SwapLoopOptions const& options);

// A cache someone built already, with the structure it was built on. When it
// fits the loop's canonical supercell and options (swap_energy_cache_fits),
// the loop takes it over instead of building its own: its charge state is
// reset first, so the result is bit for bit that of a loop with a cache of
// its own; the cache is left in the loop's final state.
struct ReusableSwapCache {
  SwapEnergyCache* cache = nullptr;
  StructureModel const* built_on = nullptr;
  EwaldReplay const* replay = nullptr;  // of a full sum, which the final check replays when its sites are the same
};
SwapLoopResult compute_swap_loop(ReadyModel const& ready, SwapLoopOptions const& options, ReusableSwapCache reuse);

}  // namespace zel::solve_steps
