// Times whole solve calls on rock-salt supercells: one recipe on the anions
// (one F, one N) and optionally a second on the cations (one Li, one Al),
// four windows of 32 primary candidates per call, every combination below.
#include <chrono>
#include <cstdio>

#include "core/solve/solve.hpp"

#include "bench/bench_support.hpp"

namespace {

zel::ReadyModel rock_salt(int n, bool two_recipes) {
  zel::ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.21L, n);
  int const pool = 4 * n * n * n;
  zel::ReadyRecipe anions{"O", -2.0L, pool, 0, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}};
  ready.recipes.push_back(anions);
  if (two_recipes) {
    zel::ReadyRecipe cations{"Mg", 2.0L, pool, 0, {{"Li", 1.0L, 1}, {"Al", 3.0L, 1}}};
    ready.recipes.push_back(cations);
  }
  return ready;
}

}  // namespace

int main() {
  std::printf("%6s %8s %12s %10s %14s\n", "sites", "recipes", "energies", "seconds", "energies/s");
  for (bool two : {false, true}) {
    for (int n : {1, 2, 3}) {
      zel::SolveInput input;
      input.ready = rock_salt(n, two);
      input.options.swap_loop_enabled = false;
      input.options.enumeration_save_memory = true;
      input.options.local_enumeration_max_chunks = two ? 1 : 4;
      input.options.local_enumeration_limit = two && n > 1 ? 1 : 32;
      auto const t0 = std::chrono::steady_clock::now();
      zel::SolveResult const result = zel::solve(input);
      double const sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%6d %8d %12llu %10.3f %14.0f\n", 8 * n * n * n, two ? 2 : 1,
                  static_cast<unsigned long long>(result.energy_table.count), sec,
                  static_cast<double>(result.energy_table.count) / sec);
    }
  }
  return 0;
}
