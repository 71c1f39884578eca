// Leaves per second of the nested window evaluation on MgO supercells with
// three Li on the cations and three F on the anions (the shipped example at
// 32 sites, then 64 to 1000 sites): the fast walk priced through the
// structure factors, the fast walk priced through site potentials, and the
// literal walk, each over one window of 32 primary candidates. Then SrTiO3
// supercells with two La on the Sr and two Ga on the Ti positions, as the
// guide writes them (a recipe that changes nothing on the O pool) beside the
// same model without that recipe: whole windows priced as the solve prices
// them, through the site potentials, in microseconds per configuration.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/model/exact_bits.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/records.hpp"
#include "core/model/site_potential_table.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

#include "bench/bench_support.hpp"

namespace {

using namespace zel;
using namespace zel::solve_steps;
using namespace zel::bench;

ReadyModel magnesia(int na, int nb, int nc) {
  ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.2112L, 1);
  ready.supercell_expansion = {na, nb, nc};
  ready.rg_find_factor = 4;
  ready.chop_level = 8.0L;
  ready.output_prefix = "MgO_LiF";
  int const pool = 4 * na * nb * nc;
  ready.recipes = {ReadyRecipe{"Mg", 2.0L, pool, 1, {{"Li", 1.0L, 3}}},
                   ReadyRecipe{"O", -2.0L, pool, 1, {{"F", -1.0L, 3}}}};
  return ready;
}

// The cubic perovskite cell (a = 3.905 angstrom) repeated n times along each
// axis, with the three recipes and the Ewald settings the guide writes; `unchanged_pool` false leaves out the
// recipe on O that has no modifications.
ReadyModel strontium_titanate(int n, bool unchanged_pool) {
  ReadyModel ready;
  ready.lattice = zel::bench::cubic_lattice(3.905L);
  long double const h = 0.5L;
  ready.atoms = {{"Sr", 2.0L, 0.0L, 0.0L, 0.0L},
                 {"Ti", 4.0L, h, h, h},
                 {"O", -2.0L, h, h, 0.0L},
                 {"O", -2.0L, h, 0.0L, h},
                 {"O", -2.0L, 0.0L, h, h}};
  ready.supercell_expansion = {n, n, n};
  ready.rg_find_factor = 3;  // what the guide chooses for these cells
  ready.chop_level = 100.0L;
  ready.output_prefix = "SrTiO3_LaGa";
  int const cells = n * n * n;
  ready.recipes = {ReadyRecipe{"Sr", 2.0L, cells, 1, {{"La", 3.0L, 2}}},
                   ReadyRecipe{"Ti", 4.0L, cells, 1, {{"Ga", 3.0L, 2}}}};
  if (unchanged_pool) ready.recipes.push_back(ReadyRecipe{"O", -2.0L, 3 * cells, 1, {}});
  return ready;
}

// The first window of 32 primary candidates of one model, walked whole as
// the solve walks it (no progress function), its table built by the first
// walk and reused by the later ones.
struct SolveWindow {
  explicit SolveWindow(ReadyModel model)
      : ready(std::move(model)),
        summary(window_summary(ready, 32)),
        cache0(first_candidate_cache(ready, summary, ready.rg_find_factor, ready.chop_level)) {
    walk();
  }

  ReadyModel ready;
  SearchSpaceSummary summary;
  SwapEnergyCache cache0;
  SitePotentialTable table;
  WindowEvaluation evaluation;
  double best_micro_seconds = 0.0;  // per configuration, fastest round

  void walk() {
    SwapEnergyCache cache = cache0;
    NestedWindowControl control;
    control.potentials = &table;
    evaluation = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, {}, control);
  }

  // Walks for at least 50 ms and keeps the fastest rate seen.
  void time_round() {
    std::uint64_t leaves = 0;
    auto const start = Clock::now();
    do {
      walk();
      leaves += evaluation.local_count_total;
    } while (seconds_since(start) < 0.05);
    double const micro_seconds = 1e6 * seconds_since(start) / static_cast<double>(leaves);
    if (best_micro_seconds == 0.0 || micro_seconds < best_micro_seconds) best_micro_seconds = micro_seconds;
  }
};

// Both walks must give the same answers, bit for bit.
bool same_answers(WindowEvaluation const& a, WindowEvaluation const& b) {
  return a.local_count_total == b.local_count_total && same_bits(a.local_e_min, b.local_e_min) &&
         same_bits(a.local_e_max, b.local_e_max) && same_bits(a.stats.sum_e, b.stats.sum_e) &&
         same_bits(a.stats.sum_e2, b.stats.sum_e2) && a.local_best_candidate_index == b.local_best_candidate_index &&
         a.local_worst_candidate_index == b.local_worst_candidate_index;
}

void print_unchanged_pool_costs() {
  std::printf("\nSrTiO3, 2 La on Sr, 2 Ga on Ti: the guide's model (an unchanged O recipe) and the same without it\n");
  std::printf("%6s %9s %6s %6s %12s %12s %8s %6s\n", "sites", "leaves", "P", "P_no_O", "us/config", "us_no_O",
              "ratio", "same");
  for (int n : {2, 3, 4}) {
    // Rounds alternate between the two models, so that a busy machine slows both alike.
    SolveWindow guided(strontium_titanate(n, true));
    SolveWindow bare(strontium_titanate(n, false));
    for (int round = 0; round < 10; ++round) {
      guided.time_round();
      bare.time_round();
    }
    std::printf("%6d %9llu %6zu %6zu %12.3f %12.3f %8.3f %6s\n", 5 * n * n * n,
                static_cast<unsigned long long>(guided.evaluation.local_count_total), guided.table.sites.size(),
                bare.table.sites.size(), guided.best_micro_seconds, bare.best_micro_seconds,
                guided.best_micro_seconds / bare.best_micro_seconds,
                same_answers(guided.evaluation, bare.evaluation) ? "yes" : "NO");
  }
}

struct Rate {
  double per_second = 0.0;
  long double e_min = 0.0L;
};

template <typename Walk>
Rate time_walk(Walk walk, std::uint64_t leaves) {
  auto const start = Clock::now();
  WindowEvaluation const ev = walk(stop_after(leaves));
  return {static_cast<double>(ev.local_count_total) / seconds_since(start), ev.local_e_min};
}

}  // namespace

int main() {
  struct Size {
    int na, nb, nc;
  };
  Size const sizes[] = {{2, 2, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
  std::printf("%6s %7s %6s %12s %12s %8s %12s %20s %10s %8s %8s %9s\n", "sites", "K", "P", "factors/s", "potential/s",
              "ratio", "literal/s", "min_e", "rel_diff", "cache_s", "table_s", "payback");
  for (Size const& size : sizes) {
    ReadyModel const ready = magnesia(size.na, size.nb, size.nc);
    std::size_t const sites = ready.atoms.size() * static_cast<std::size_t>(size.na * size.nb * size.nc);
    SearchSpaceSummary const summary = window_summary(ready, 32);
    auto start = Clock::now();
    SwapEnergyCache const cache0 = first_candidate_cache(ready, summary, ready.rg_find_factor, ready.chop_level);
    double const build_sec = seconds_since(start);
    std::uint64_t const budget = std::min<std::uint64_t>(1000000, 20000000000ULL / (sites * cache0.kpoint_weights.size()));
    Rate const factors = time_walk(
        [&](NestedWindowProgress progress) {
          SwapEnergyCache cache = cache0;
          return evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, progress);
        },
        budget);
    // The first walk builds the table (timed alone over one leaf), the
    // second reuses it as the solve's later windows do.
    SitePotentialTable table;
    auto walk_with_table = [&](NestedWindowProgress progress) {
      SwapEnergyCache cache = cache0;
      NestedWindowControl control;
      control.potentials = &table;
      return evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, true, progress, control);
    };
    start = Clock::now();
    walk_with_table(stop_after(1));
    double const table_sec = seconds_since(start);
    Rate const potentials = time_walk(walk_with_table, 4 * budget);
    Rate const literal = time_walk(
        [&](NestedWindowProgress progress) {
          SwapEnergyCache cache = cache0;
          return evaluate_nested_primary_slice_window_literal(ready, summary, 1, 8.0L, &cache, true, progress);
        },
        std::max<std::uint64_t>(100, budget / 10));
    double const payback = table_sec / (1.0 / factors.per_second - 1.0 / potentials.per_second);
    long double const rel = (potentials.e_min - factors.e_min) / factors.e_min;
    std::printf("%6zu %7zu %6zu %12.0f %12.0f %8.2f %12.0f %20.12Lf %10.2Le %8.2f %8.3f %9.0f\n", sites,
                cache0.kpoint_weights.size(), table.sites.size(), factors.per_second, potentials.per_second,
                potentials.per_second / factors.per_second, literal.per_second, factors.e_min, rel, build_sec, table_sec, payback);
  }
  print_unchanged_pool_costs();
  return 0;
}
