// Leaves per second of the nested window evaluation on rock-salt supercells:
// a primary pool of 16 sodium positions above a chloride recipe of about 10,
// 1000 or 100000 candidates, with and without per-leaf entries. The leaf time
// is split into building (pool rewrite, snapshots, entries) and pricing; the
// pricing is split further by timing its three kernels (site diff, real and
// reciprocal update) at the measured number of changed sites per leaf.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/model/ready_structure.hpp"
#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

#include "bench/bench_support.hpp"

// Allocations of the whole program, to show what the walk allocates per leaf.
static std::uint64_t g_allocations = 0;

// Replaces the global operator new so every allocation in the program is counted. A size of 0 asks
// malloc for 1 byte, because malloc(0) may return null, which would throw bad_alloc here.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete release through free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zel;
using namespace zel::solve_steps;
using namespace zel::bench;

// The label is the candidate count of the chloride recipe: choosing 1 of 10 gives 10, 4 of 14
// gives 1001, and 5 of 28 gives 98280.
struct Secondary {
  int pickup;      // chloride positions
  int oxide;       // of them taking O2-
  char const* label;
};

// Recipe 0 is the 16 Na pool, of which 4 take Mg and 4 take Li, and recipe 1 puts O2- on part of
// the chloride positions. main checks that the primary window falls on recipe 0.
ReadyModel rock_salt(int expansion, Secondary const& secondary) {
  ReadyModel ready = zel::bench::rock_salt_cell("Na", 1.0L, "Cl", -1.0L, 5.64L, expansion);
  ready.output_prefix = "NaCl";
  ReadyRecipe primary;
  primary.from = "Na";
  primary.oxidation = 1.0L;
  primary.random_pickup = 16;  // 16! / (8! 4! 4!) = 900900 candidates
  primary.modifications = {{"Mg", 2.0L, 4}, {"Li", 1.0L, 4}};
  ReadyRecipe other;
  other.from = "Cl";
  other.oxidation = -1.0L;
  other.random_pickup = secondary.pickup;
  other.modifications = {{"O", -2.0L, secondary.oxide}};
  ready.recipes = {primary, other};
  return ready;
}

// Changed charges per leaf, from consecutive entry snapshots.
double changed_sites_per_leaf(WindowEvaluation const& evaluation) {
  // Counts the sites whose oxidation differs between each entry and the one before it, then
  // averages over the entries.size() - 1 pairs; 200 entries give 199 pairs. Fewer than two entries
  // give 0.
  std::uint64_t changed = 0;
  for (std::size_t i = 1; i < evaluation.entries.size(); ++i) {
    auto const& a = evaluation.entries[i - 1].snapshot.structure.sites;
    auto const& b = evaluation.entries[i].snapshot.structure.sites;
    for (std::size_t s = 0; s < a.size(); ++s) changed += a[s].oxidation != b[s].oxidation ? 1 : 0;
  }
  return evaluation.entries.size() > 1 ? static_cast<double>(changed) / (evaluation.entries.size() - 1) : 0.0;
}

// Kernel times per leaf for m changed sites: the diff over all sites (an
// unchanged structure priced through the cache), the real-space row sums and
// the reciprocal structure-factor sums, as the incremental update forms them.
struct KernelTimes {
  double diff = 0.0;
  double real = 0.0;
  double recip = 0.0;
};

// The cache is taken by value, so cache0 stays untouched. It is first primed with structure, so
// the incremental update then prices a structure with no changes, which times the diff over all
// sites alone.
KernelTimes time_kernels(SwapEnergyCache cache, StructureModel const& structure, std::size_t m) {
  KernelTimes times;
  evaluate_total_with_cache(cache, structure);
  std::size_t const n = cache.site_count;
  std::size_t const kcount = cache.kpoint_weights.size();
  // Runs at least 200 repetitions and more on small cells: 64 sites give 4000000 / 65 = 61538, and
  // 1000 sites give 3996.
  int const reps = static_cast<int>(std::max<std::size_t>(200, 4000000 / (n + 1)));
  // The volatile sink keeps the timed loops from being optimised away.
  volatile long double sink = 0.0L;
  auto start = Clock::now();
  for (int r = 0; r < reps; ++r) sink = sink + evaluate_total_with_incremental_update(cache, structure);
  times.diff = seconds_since(start) / reps;

  std::vector<std::size_t> rows(m);
  // Spreads the m changed rows over the sites with a stride of 37; delta is a fixed 0.5, since
  // only the cost is measured.
  for (std::size_t i = 0; i < m; ++i) rows[i] = (i * 37) % n;
  std::vector<long double> delta(m, 0.5L);
  start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    long double s = 0.0L;
    for (std::size_t e = 0; e < m; ++e) {
      // Each changed row of the pair matrix is dotted with the cached charges and scaled by twice
      // its delta. The m by m loop after it adds the terms between changed sites.
      long double const* row = cache.pair_matrix.data() + rows[e] * n;
      long double acc = 0.0L;
      for (std::size_t k = 0; k < n; ++k) acc = acc + row[k] * cache.cached_charges[k];
      s = s + acc * (delta[e] * 2.0L);
    }
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) s = s + (delta[i] * cache.pair_matrix[rows[i] * n + rows[j]]) * delta[j];
    }
    sink = sink + s;
  }
  times.real = seconds_since(start) / reps;

  // g and h collect the delta-weighted cosine and sine per k-point. The weighted sum of h² + g² +
  // 2g·S_cos + 2h·S_sin is the change in the squared structure factor.
  std::vector<long double> g(kcount), h(kcount);
  start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    std::fill(g.begin(), g.end(), 0.0L);
    std::fill(h.begin(), h.end(), 0.0L);
    for (std::size_t e = 0; e < m; ++e) {
      long double const* c = cache.cos_table.data() + rows[e] * kcount;
      long double const* sn = cache.sin_table.data() + rows[e] * kcount;
      for (std::size_t k = 0; k < kcount; ++k) {
        g[k] = g[k] + delta[e] * c[k];
        h[k] = h[k] + delta[e] * sn[k];
      }
    }
    long double t = 0.0L;
    for (std::size_t k = 0; k < kcount; ++k) {
      t = t + (h[k] * h[k] + ((g[k] * g[k] + g[k] * (cache.structure_factor_cos[k] * 2.0L)) +
                              h[k] * (cache.structure_factor_sin[k] * 2.0L))) *
                  cache.kpoint_weights[k];
    }
    sink = sink + t;
  }
  times.recip = seconds_since(start) / reps;
  return times;
}

}  // namespace

int main() {
  // The site count is 8 times the cube of the expansion.
  int const expansions[] = {2, 3, 4, 5};  // 64, 216, 512, 1000 sites
  Secondary const secondaries[] = {{10, 1, "10"}, {14, 4, "1001"}, {28, 5, "98280"}};
  std::printf("%6s %6s %8s %7s %9s %12s %12s %7s %7s %7s %7s %7s %9s %10s\n", "sites", "K", "second", "entries",
              "leaves", "leaves/s", "literal/s", "build%", "price%", "diff%", "real%", "recip%", "chg/leaf",
              "alloc/leaf");
  for (int expansion : expansions) {
    for (Secondary const& secondary : secondaries) {
      ReadyModel const ready = rock_salt(expansion, secondary);
      std::size_t const sites = 8u * expansion * expansion * expansion;
      // Takes a window of 64 primary candidates.
      SearchSpaceSummary const summary = window_summary(ready, 64);
      if (summary.primary_slice_window.recipe_index != 0) {
        std::printf("unexpected primary recipe\n");
        return 1;
      }
      // Every walk below starts from its own copy of cache0, so no run inherits another run's
      // state.
      SwapEnergyCache const cache0 = first_candidate_cache(ready, summary, 1, 8.0L);
      for (bool entries : {false, true}) {
        // Entries hold one structure per leaf: keep them within a few hundred MB.
        std::uint64_t const budget =
            entries ? std::min<std::uint64_t>(20000, 2000000 / sites) : std::min<std::uint64_t>(200000,
                                                                                                 40000000 / sites);
        SwapEnergyCache cache = cache0;
        // The allocations counted during the walk, divided by its leaves, give alloc/leaf.
        std::uint64_t const allocations_before = g_allocations;
        auto start = Clock::now();
        WindowEvaluation const ev = evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &cache, !entries,
                                                                         stop_after(budget));
        double const fast_sec = seconds_since(start);
        double const allocations_per_leaf =
            static_cast<double>(g_allocations - allocations_before) / static_cast<double>(ev.local_count_total);

        // The timed walk is separate from the untimed one, so recording the timings does not slow
        // the fast_sec measurement.
        SwapEnergyCache timed_cache = cache0;
        NestedLeafTimings timings;
        NestedWindowControl control;
        control.timings = &timings;
        evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &timed_cache, !entries, stop_after(budget),
                                             control);

        // The literal walk gets a twentieth of the budget, but at least 50 leaves.
        std::uint64_t const literal_budget = std::max<std::uint64_t>(50, budget / 20);
        SwapEnergyCache literal_cache = cache0;
        start = Clock::now();
        WindowEvaluation const literal = evaluate_nested_primary_slice_window_literal(
            ready, summary, 1, 8.0L, &literal_cache, !entries, stop_after(literal_budget));
        double const literal_sec = seconds_since(start);

        SwapEnergyCache sample_cache = cache0;
        // A short walk that keeps entries provides the snapshots for counting changed sites. The
        // kernels are then timed on the last snapshot's structure, with the mean rounded to the
        // nearest whole count.
        WindowEvaluation const sample =
            evaluate_nested_primary_slice_window(ready, summary, 1, 8.0L, &sample_cache, false, stop_after(200));
        double const changed = changed_sites_per_leaf(sample);
        KernelTimes const kernels = time_kernels(cache0, sample.entries.back().snapshot.structure,
                                                 static_cast<std::size_t>(changed + 0.5));
        // The leaf time is build plus pricing, and build% plus price% make 100.
        double const total = static_cast<double>(timings.build_sec + timings.energy_sec);
        double const price = static_cast<double>(timings.energy_sec);
        double const kernel_sum = kernels.diff + kernels.real + kernels.recip;
        // Splits price% among the kernels in proportion to their times: with price at 60% and
        // kernel times of 1, 2 and 3, recip gets 30%. It gives 0 when the kernel times sum to
        // zero.
        auto share = [&](double kernel) { return kernel_sum > 0 ? 100.0 * price / total * kernel / kernel_sum : 0.0; };
        // leaves/s divides the leaves of each walk by its own wall time, for both the fast and the
        // literal walk.
        std::printf("%6zu %6zu %8s %7s %9llu %12.0f %12.0f %7.1f %7.1f %7.1f %7.1f %7.1f %9.2f %10.3f\n", sites,
                    cache0.kpoint_weights.size(), secondary.label, entries ? "on" : "off",
                    static_cast<unsigned long long>(ev.local_count_total), ev.local_count_total / fast_sec,
                    literal.local_count_total / literal_sec, 100.0 * static_cast<double>(timings.build_sec) / total, 100.0 * price / total,
                    share(kernels.diff), share(kernels.real), share(kernels.recip), changed, allocations_per_leaf);
      }
    }
  }
  return 0;
}
