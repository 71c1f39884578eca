// A default solve (one window, then the swap stage) beside the same solve
// without the swap stage, on rock-salt supercells of 1000 and 4096 sites with
// two recipes of 16 candidates each (one F among 16 O, one Li among 16 Mg:
// 16 x 16 leaves). Each solve runs in a child process so that its time and
// maximum resident set are its own; the two alternate for a few rounds (the
// first argument, 3 by default) and the fastest of each is compared, wall
// clock and CPU time, since a shared machine only ever adds time. The swap
// stage's answer is printed too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/solve/solve.hpp"

#include "bench/bench_support.hpp"

namespace {

zel::ReadyModel rock_salt(int n) {
  zel::ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.21L, n);
  ready.recipes.push_back(zel::ReadyRecipe{"O", -2.0L, 16, 0, {{"F", -1.0L, 1}}});
  ready.recipes.push_back(zel::ReadyRecipe{"Mg", 2.0L, 16, 0, {{"Li", 1.0L, 1}}});
  return ready;
}

struct Measured {
  double seconds = -1.0;
  double cpu_seconds = -1.0;
  long double best = 0.0L;
  int swap_count = 0;
  double peak_mb = 0.0;
};

struct Report {
  double seconds;
  long double best;
  int swap_count;
};

Measured measure(int n, bool swap) {
  auto const run = zel::bench::run_in_child([n, swap]() -> std::optional<Report> {
    zel::SolveInput input;
    input.ready = rock_salt(n);
    input.options.swap_loop_enabled = swap;
    auto const t0 = std::chrono::steady_clock::now();
    zel::SolveResult const result = zel::solve(input);
    if (result.energy_table.count == 0) return std::nullopt;
    return Report{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), result.best.energy,
                  result.local_reduction.local_swap_count};
  });
  Measured measured;
  if (run.report) {
    measured.seconds = run.report->seconds;
    measured.best = run.report->best;
    measured.swap_count = run.report->swap_count;
  }
  measured.cpu_seconds = run.cpu_seconds;  // the whole child, model set-up included
  measured.peak_mb = run.peak_mb;
  return measured;
}

// The fastest of each figure over the rounds; the answer of the last.
Measured fastest(Measured best, Measured const& next) {
  if (best.seconds < 0.0) return next;
  if (next.seconds >= 0.0) best.seconds = std::min(best.seconds, next.seconds);
  best.cpu_seconds = std::min(best.cpu_seconds, next.cpu_seconds);
  best.peak_mb = std::max(best.peak_mb, next.peak_mb);
  best.best = next.best;
  best.swap_count = next.swap_count;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("%6s %10s %10s %7s %9s %9s %7s %10s %10s %7s %6s %26s\n", "sites", "swap_s", "noswap_s", "time",
              "swap_cpu", "noswap_cpu", "cpu", "swap_MB", "noswap_MB", "memory", "swaps", "swap_best_energy");
  for (int n : {5, 8}) {
    Measured with_swap;
    Measured without;
    for (int round = 0; round < rounds; ++round) {
      with_swap = fastest(with_swap, measure(n, true));
      without = fastest(without, measure(n, false));
    }
    std::printf("%6d %10.2f %10.2f %7.3f %9.2f %9.2f %7.3f %10.1f %10.1f %7.3f %6d %26.19Lf\n", 8 * n * n * n,
                with_swap.seconds, without.seconds, with_swap.seconds / without.seconds, with_swap.cpu_seconds,
                without.cpu_seconds, with_swap.cpu_seconds / without.cpu_seconds, with_swap.peak_mb, without.peak_mb,
                with_swap.peak_mb / without.peak_mb, with_swap.swap_count, with_swap.best);
  }
  return 0;
}
