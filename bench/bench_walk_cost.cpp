// Cost per configuration of the solve's walk on MgO supercells of 64, 216,
// 512 and 1000 sites (2x2x2 .. 5x5x5 conventional cells): one varying recipe
// (4 Li on the Mg), two (2 Li on the Mg x 2 F on the O), and one varying
// recipe beside a recipe of an empty pool (a Target kind at count 0), in
// windows of 32, 1024 and 16 384 primary candidates, at a fixed stride and
// under a time budget (stride 1 forced, so both walk the same candidates).
//
// Each call runs in a child process of its own, on whatever core the bench is
// pinned to (run it under `taskset -c N`). A figure is the CPU time of the
// call minus that of a call of one primary candidate, over the configurations
// the call priced beyond it: everything the walk does and builds for itself,
// nothing of the call's set-up (the first Ewald sum, the cache). Medians of
// three rounds. The set-up is a call from past the slice, which prices
// nothing; the peak is the resident memory of the walking child.
//
// Usage: bench_walk_cost [quick]   (quick: 64 and 512 sites only)
//        bench_walk_cost rounding   (one call of 2^24 configurations in windows of 32 beside 65 536)
//        bench_walk_cost one|empty|two CELLS WINDOW fixed|budget   (one row, for profiling)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/solve/solve.hpp"

#include "bench/bench_support.hpp"

namespace {

using zel::bench::run_in_child;

enum class Space { one, two, one_and_empty };

zel::ReadyModel magnesia(int n, Space space) {
  zel::ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.2112L, n);
  ready.rg_find_factor = 4;
  ready.chop_level = 8.0L;
  ready.output_prefix = "MgO";
  int const pool = 4 * n * n * n;
  if (space == Space::two) {
    ready.recipes.push_back(zel::ReadyRecipe{"Mg", 2.0L, pool, 1, {{"Li", 1.0L, 2}}});
    ready.recipes.push_back(zel::ReadyRecipe{"O", -2.0L, pool, 1, {{"F", -1.0L, 2}}});
  } else {
    ready.recipes.push_back(zel::ReadyRecipe{"Mg", 2.0L, pool, 1, {{"Li", 1.0L, 4}}});
    // What the guide writes for a Target kind at count 0: a pool of no sites.
    if (space == Space::one_and_empty) ready.recipes.push_back(zel::ReadyRecipe{"O", -2.0L, 0, 1, {{"F", -1.0L, 0}}});
  }
  return ready;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct CallReport {
  double cpu_seconds = 0.0;  // of the solve call alone
  unsigned long long configurations = 0;
};

struct Call {
  double cpu_seconds = 0.0;
  unsigned long long configurations = 0;
  double peak_mb = 0.0;
  bool ok = false;
};

// One solve call in a child: `windows` windows of `limit` primary candidates
// from `offset`, under a budget or at a fixed stride; no entries, no swap stage.
Call run_call(zel::ReadyModel const& ready, int limit, int windows, bool budget, std::uint64_t offset) {
  auto const run = run_in_child([&]() -> std::optional<CallReport> {
    zel::SolveInput input;
    input.ready = ready;
    zel::SolveOptions& o = input.options;
    o.swap_loop_enabled = false;
    o.enumeration_save_memory = true;
    o.local_enumeration_limit = limit;
    o.local_enumeration_max_chunks = windows;
    o.local_enumeration_offset = offset;
    if (budget) {
      o.running_index_delta = -3600;
      o.adaptive_stride_override_9 = 1;
      o.adaptive_stride_override_19 = 1;
      o.adaptive_stride_scale_secondary = false;
    }
    double const t0 = process_cpu_seconds();
    zel::SolveResult const result = zel::solve(input);
    return CallReport{process_cpu_seconds() - t0, result.energy_table.count};
  });
  Call call;
  if (!run.report) return call;
  call.cpu_seconds = run.report->cpu_seconds;
  call.configurations = run.report->configurations;
  call.peak_mb = run.peak_mb;
  call.ok = true;
  return call;
}

double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

struct Row {
  double us_per_config = 0.0;
  unsigned long long configurations = 0;
  double peak_mb = 0.0;
};

// Primary candidates of the space and configurations under each.
struct SpaceSize {
  unsigned long long primaries = 0;
  unsigned long long inner = 1;
};

unsigned long long choose(unsigned long long n, unsigned long long k) {
  unsigned long long c = 1;
  for (unsigned long long i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

SpaceSize space_size(int n, Space space) {
  unsigned long long const pool = 4ULL * static_cast<unsigned long long>(n * n * n);
  if (space == Space::two) return {choose(pool, 2), choose(pool, 2)};
  return {choose(pool, 4), 1};
}

// Windows of `limit` that hold about `target` configurations (at least one,
// at most the space).
int windows_for(SpaceSize size, int limit, unsigned long long target) {
  unsigned long long const per_window =
      std::min<unsigned long long>(static_cast<unsigned long long>(limit), size.primaries) * size.inner;
  unsigned long long windows = std::max<unsigned long long>(1, target / per_window);
  unsigned long long const all =
      (size.primaries + static_cast<unsigned long long>(limit) - 1) / static_cast<unsigned long long>(limit);
  return static_cast<int>(std::min(windows, all));
}

char const* space_name(Space space) {
  switch (space) {
    case Space::one:
      return "4 Li on Mg";
    case Space::two:
      return "2 Li x 2 F";
    case Space::one_and_empty:
      return "4 Li + empty pool";
  }
  return "";
}

}  // namespace

// The same walk of 2^24 configurations of one recipe on 512 sites in windows
// of 32 and of 65 536: how far its lowest, highest and mean energy part.
int compare_rounding() {
  zel::ReadyModel const ready = magnesia(4, Space::one);
  zel::EnergyStats tables[2];
  int const limits[2] = {32, 65536};
  for (int w = 0; w < 2; ++w) {
    zel::SolveInput input;
    input.ready = ready;
    input.options.swap_loop_enabled = false;
    input.options.enumeration_save_memory = true;
    input.options.local_enumeration_limit = limits[w];
    input.options.local_enumeration_max_chunks = (1 << 24) / limits[w];
    tables[w] = zel::solve(input).energy_table;
  }
  auto relative = [](long double a, long double b) { return static_cast<double>(fabsl(a - b) / fabsl(b)); };
  long double const n0 = static_cast<long double>(tables[0].count);
  long double const n1 = static_cast<long double>(tables[1].count);
  std::printf("configurations %llu and %llu; relative difference of the minimum %.3g, maximum %.3g, mean %.3g\n",
              static_cast<unsigned long long>(tables[0].count), static_cast<unsigned long long>(tables[1].count),
              relative(tables[0].min_e, tables[1].min_e), relative(tables[0].max_e, tables[1].max_e),
              relative(tables[0].sum_e / n0, tables[1].sum_e / n1));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "rounding") == 0) return compare_rounding();
  bool const quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  std::vector<int> cells = quick ? std::vector<int>{2, 4} : std::vector<int>{2, 3, 4, 5};
  std::vector<Space> spaces = {Space::one, Space::one_and_empty, Space::two};
  std::vector<int> limits = {32, 1024, 16384};
  std::vector<bool> budgets = {false, true};
  if (argc == 5) {
    std::string const name = argv[1];
    spaces = {name == "two" ? Space::two : name == "empty" ? Space::one_and_empty : Space::one};
    cells = {std::atoi(argv[2])};
    limits = {std::atoi(argv[3])};
    budgets = {std::strcmp(argv[4], "budget") == 0};
  }
  constexpr unsigned long long kTarget = 1048576;  // configurations per walk, about
  std::printf("%-18s %5s %6s %6s %7s %12s %10s %9s %10s %9s %9s\n", "space", "sites", "window", "budget", "windows",
              "configs", "us/config", "peak MB", "set-up ms", "one-cand", "set-up MB");
  for (Space space : spaces) {
    for (int n : cells) {
      zel::ReadyModel const ready = magnesia(n, space);
      SpaceSize const size = space_size(n, space);
      // The set-up alone and the call of one primary candidate.
      double set_up[3];
      double one[3];
      unsigned long long one_count = 0;
      double set_up_mb = 0.0;
      for (int round = 0; round < 3; ++round) {
        Call const nothing = run_call(ready, 1, 1, false, std::uint64_t{1} << 62);
        Call const single = run_call(ready, 1, 1, false, 0);
        set_up[round] = nothing.cpu_seconds;
        one[round] = single.cpu_seconds;
        one_count = single.configurations;
        set_up_mb = nothing.peak_mb;
      }
      double const set_up_s = median3(set_up[0], set_up[1], set_up[2]);
      double const one_s = median3(one[0], one[1], one[2]);
      for (int limit : limits) {
        // A window of two recipes holds a whole inner space per candidate.
        if (space == Space::two && static_cast<unsigned long long>(limit) * size.inner > 40000000ULL && limit > 32) {
          continue;
        }
        for (bool budget : budgets) {
          int const windows = windows_for(size, limit, kTarget);
          double per[3];
          Row row;
          for (int round = 0; round < 3; ++round) {
            Call const call = run_call(ready, limit, windows, budget, 0);
            if (!call.ok) {
              std::printf("call failed\n");
              return 1;
            }
            unsigned long long const extra = call.configurations > one_count ? call.configurations - one_count : 1;
            per[round] = 1e6 * (call.cpu_seconds - one_s) / static_cast<double>(extra);
            row.configurations = call.configurations;
            row.peak_mb = std::max(row.peak_mb, call.peak_mb);
          }
          row.us_per_config = median3(per[0], per[1], per[2]);
          std::printf("%-18s %5d %6d %6s %7d %12llu %10.3f %9.1f %10.2f %9.2f %9.1f\n", space_name(space),
                      8 * n * n * n, limit, budget ? "yes" : "no", windows, row.configurations, row.us_per_config,
                      row.peak_mb, 1e3 * set_up_s, 1e3 * (one_s - set_up_s), set_up_mb);
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
