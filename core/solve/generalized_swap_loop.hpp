// Multi-start steepest descent over named site groups of the canonical
// supercell: any two grouped sites may exchange kinds when each kind is
// allowed in the other's group, every exchange priced through the energy cache.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/nested_window_evaluation.hpp"

namespace zel::solve_steps {

// One named site group. A rule with an empty name or source kind is ignored.
struct GeneralizedSiteGroupRule {
  std::string name;
  std::string source_kind;                  // sites of this kind, and the pool of a recipe from it, join
  std::vector<std::string> allowed;         // kinds the group may hold; empty texts ignored
  std::vector<std::uint64_t> site_indices;  // supercell sites that join explicitly
};

// Charge of a kind in any group.
struct GeneralizedElementCharge {
  std::string kind;
  long double oxidation = 0.0L;  // e
};

// Charge of a kind in one group; wins over the element charge.
struct GeneralizedSiteCharge {
  std::string kind;
  std::string site_group;
  long double oxidation = 0.0L;  // e
};

struct GeneralizedSwapOptions {
  int number_starts = 20;          // starts run while the index is below max(1, this)
  int start_index_offset = 0;      // first start index; negative counts as 0
  int start_index_stride = 1;      // below 1 counts as 1
  int max_steps_per_start = 100;   // accepted moves per start; <= 0: no local search
  int random_shuffle_steps = 256;  // successful random exchanges building a start other than 0
  int rg_find_factor = 1;          // for the caches and the full evaluations
  long double chop_level = 8.0L;
  long double improvement_tol = 1e-12L;  // eV; a move improves when its change is below minus this
  long double time_budget_sec = 0.0L;    // steady-clock seconds from the call's start; <= 0: none
  std::uint32_t seed = 0;                // base of the per-start seeds
  std::vector<GeneralizedSiteGroupRule> site_groups;
  std::vector<GeneralizedElementCharge> element_charges;  // later entries of a kind overwrite
  std::vector<GeneralizedSiteCharge> site_charges;        // later entries overwrite
  // Checked before every start and step, and about every tenth of a second
  // inside them; true fails.
  std::function<bool()> cancel;
};

struct GeneralizedSwapMove {
  int start_index = 0;
  int step = 0;              // 1-based count of moves accepted so far in the start
  std::uint64_t site_a = 0;  // site_a < site_b, supercell indices
  std::uint64_t site_b = 0;
  std::string group_a;
  std::string group_b;
  std::string kind_a_before;
  std::string kind_b_before;
  long double denrg = 0.0L;         // eV
  long double energy_after = 0.0L;  // tracked total after the move, eV
};

struct GeneralizedSwapStartSummary {
  int start_index = 0;
  long double initial_energy = 0.0L;  // cached total of the starting state, eV
  long double final_energy = 0.0L;    // full Ewald total of the final state, eV
  int accepted_moves = 0;
};

struct GeneralizedSwapResult {
  StructureModel best_structure;      // final state of the lowest start; the charged canonical one before any
  long double initial_energy = 0.0L;  // full Ewald total of the charged canonical structure, eV
  long double best_energy = 0.0L;     // lowest final energy; +infinity when no start ran
  int starts_evaluated = 0;
  int accepted_moves = 0;
  bool stopped_by_no_improvement = false;  // no move accepted in any start
  SwapCacheStats cache_stats;              // summed over the starts' caches
  std::vector<std::string> group_by_site;  // one per canonical site; empty for ungrouped
  std::vector<GeneralizedSwapStartSummary> starts;
  std::vector<GeneralizedSwapMove> accepted;
  std::vector<std::string> log;  // "[GENERALIZED_SWAP] " lines
};

GeneralizedSwapResult compute_generalized_swap_loop(ReadyModel const& ready, GeneralizedSwapOptions const& options);

// The same loop reading time from `clock` (an empty clock is the steady
// clock), so that the time budget can be driven by a scripted clock.
// Exported for the tests only.
GeneralizedSwapResult compute_generalized_swap_loop_with_clock(ReadyModel const& ready,
                                                               GeneralizedSwapOptions const& options,
                                                               SolveClock const& clock);

// Integer in [0, r] from a 32-bit Mersenne Twister: outputs at or above
// (r + 1) * floor((2^32 - 1) / (r + 1)) are drawn again, the rest divided by
// the bucket width. Seeded runs repeat only with this exact method.
std::uint32_t draw_uniform_up_to(std::mt19937& generator, std::uint32_t r);

}  // namespace zel::solve_steps
