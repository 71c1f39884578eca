// Times whole solve calls on rock-salt supercells: one recipe on the anions
// (one F, one N) and optionally a second on the cations (one Li, one Al),
// four windows of 32 primary candidates per call, every combination below.
// Then the cost per configuration of whole spaces walked by one call in
// windows of 32: one varying recipe (4 Li on the 32 Mg of a 2x2x2 MgO) beside
// two (2 Li on the Mg, 2 F on the O), rounds interleaved and the fastest kept;
// and one recipe of 5.9 million candidates (3 Cu, 3 Ga on the 27 Zn of a
// 3x3x3 zinc-blende ZnS), its first 196 608 walked at three window sizes.
#include <algorithm>
#include <chrono>
#include <cstdint>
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

zel::ReadyModel magnesia_li_f(int lithium, int fluorine) {
  zel::ReadyModel ready = zel::bench::rock_salt_cell("Mg", 2.0L, "O", -2.0L, 4.2112L, 2);
  ready.rg_find_factor = 4;
  ready.chop_level = 8.0L;
  ready.output_prefix = "MgO";
  ready.recipes.push_back(zel::ReadyRecipe{"Mg", 2.0L, 32, 1, {{"Li", 1.0L, lithium}}});
  if (fluorine > 0) ready.recipes.push_back(zel::ReadyRecipe{"O", -2.0L, 32, 1, {{"F", -1.0L, fluorine}}});
  return ready;
}

zel::ReadyModel zinc_blende_cu_ga() {
  zel::ReadyModel ready;
  long double const h = 5.41L / 2.0L;  // fcc primitive vectors of a = 5.41 angstrom
  ready.lattice.a = {0.0L, h, h};
  ready.lattice.b = {h, 0.0L, h};
  ready.lattice.c = {h, h, 0.0L};
  ready.atoms = {{"Zn", 2.0L, 0.0L, 0.0L, 0.0L}, {"S", -2.0L, 0.25L, 0.25L, 0.25L}};
  ready.supercell_expansion = {3, 3, 3};
  ready.rg_find_factor = 4;
  ready.chop_level = 8.0L;
  ready.output_prefix = "ZnS";
  ready.recipes.push_back(zel::ReadyRecipe{"Zn", 2.0L, 27, 1, {{"Cu", 1.0L, 3}, {"Ga", 3.0L, 3}}});
  return ready;
}

struct Walk {
  unsigned long long configurations = 0;
  double micro_seconds = 0.0;  // per configuration
  double seconds = 0.0;        // the whole call
};

// One call over `windows` windows of `limit` (0: the whole slice), without
// entries or swap stage; from an offset past the slice it prices nothing and
// times the call's set-up alone (one Ewald sum, the cache build).
Walk walk(zel::ReadyModel const& ready, int limit, int windows, std::uint64_t offset = 0) {
  zel::SolveInput input;
  input.ready = ready;
  input.options.swap_loop_enabled = false;
  input.options.enumeration_save_memory = true;
  input.options.local_enumeration_limit = limit;
  input.options.local_enumeration_offset = offset;
  if (windows > 0) {
    input.options.local_enumeration_max_chunks = windows;
  } else {
    input.options.enumeration_exhaust_all = true;
  }
  auto const t0 = std::chrono::steady_clock::now();
  zel::SolveResult const result = zel::solve(input);
  double const sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto const count = static_cast<double>(std::max<std::uint64_t>(result.energy_table.count, 1));
  return {result.energy_table.count, 1e6 * sec / count, sec};
}

void print_recipe_count_costs() {
  std::printf("\nwhole 2x2x2 MgO spaces, windows of 32: one varying recipe beside two (fastest of 7 rounds)\n");
  std::printf("%-28s %9s %10s %10s %12s\n", "space", "configs", "us/config", "set-up ms", "walk us/cfg");
  zel::ReadyModel const models[] = {magnesia_li_f(4, 0), magnesia_li_f(2, 2)};
  char const* const names[] = {"one recipe: 4 Li on 32 Mg", "two recipes: 2 Li x 2 F"};
  Walk best[2] = {{0, 1e300, 0.0}, {0, 1e300, 0.0}};
  double set_up[2] = {1e300, 1e300};
  for (int round = 0; round < 7; ++round) {
    for (int m = 0; m < 2; ++m) {
      Walk const w = walk(models[m], 32, 0);
      if (w.micro_seconds < best[m].micro_seconds) best[m] = w;
      set_up[m] = std::min(set_up[m], walk(models[m], 32, 0, std::uint64_t{1} << 40).seconds);
    }
  }
  double walk_only[2];
  for (int m = 0; m < 2; ++m) {
    walk_only[m] = 1e6 * (best[m].seconds - set_up[m]) / static_cast<double>(best[m].configurations);
    std::printf("%-28s %9llu %10.3f %10.2f %12.3f\n", names[m], best[m].configurations, best[m].micro_seconds,
                1e3 * set_up[m], walk_only[m]);
  }
  std::printf("ratio one / two: %.2f per configuration, %.2f without the set-up\n",
              best[0].micro_seconds / best[1].micro_seconds, walk_only[0] / walk_only[1]);

  std::printf("\n3 Cu, 3 Ga on the 27 Zn of a 3x3x3 ZnS (5 920 200 configurations), first 196 608\n");
  std::printf("%8s %12s %12s\n", "limit", "configs", "us/config");
  zel::ReadyModel const cu_ga = zinc_blende_cu_ga();
  for (int limit : {32, 1024, 65536}) {
    Walk fastest{0, 1e300, 0.0};
    for (int round = 0; round < 3; ++round) {
      Walk const w = walk(cu_ga, limit, 196608 / limit);
      if (w.micro_seconds < fastest.micro_seconds) fastest = w;
    }
    std::printf("%8d %12llu %12.3f\n", limit, fastest.configurations, fastest.micro_seconds);
  }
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
  print_recipe_count_costs();
  return 0;
}
