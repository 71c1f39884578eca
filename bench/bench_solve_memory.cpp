// Peak memory of a default solve (one window of 32 candidates, then the swap
// stage) on rock-salt supercells of 1000 and 4096 sites, beside the same solve
// without the swap stage. Each solve runs in a child process so that its
// maximum resident set is its own.
#include <chrono>
#include <cstdio>
#include <optional>

#include "core/solve/solve.hpp"

#include "bench/bench_support.hpp"

namespace {

// MgO with one recipe on the anions: one F and one N.
zel::ReadyModel rock_salt(int n) {
  zel::ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.21L, n);
  ready.recipes.push_back(zel::ReadyRecipe{"O", -2.0L, 4 * n * n * n, 0, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}});
  return ready;
}

struct Measured {
  double seconds = 0.0;
  double peak_mb = 0.0;
};

Measured measure(int n, bool swap) {
  auto const run = zel::bench::run_in_child([n, swap]() -> std::optional<double> {
    zel::SolveInput input;
    input.ready = rock_salt(n);
    input.options.swap_loop_enabled = swap;
    auto const t0 = std::chrono::steady_clock::now();
    zel::SolveResult const result = zel::solve(input);
    if (result.energy_table.count == 0) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  return Measured{run.report.value_or(-1.0), run.peak_mb};
}

}  // namespace

int main() {
  std::printf("%6s %12s %12s %12s %12s %8s\n", "sites", "swap_MB", "noswap_MB", "swap_s", "noswap_s", "ratio");
  for (int n : {5, 8}) {
    Measured const with_swap = measure(n, true);
    Measured const without = measure(n, false);
    std::printf("%6d %12.1f %12.1f %12.2f %12.2f %8.3f\n", 8 * n * n * n, with_swap.peak_mb, without.peak_mb,
                with_swap.seconds, without.seconds, with_swap.peak_mb / without.peak_mb);
  }
  return 0;
}
