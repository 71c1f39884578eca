// Times the swap energy cache on rock-salt supercells: construction, the swap
// deltas, the swap commit and incremental totals, with a count of the heap
// allocations each operation makes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace {
// Counts every call to the replaced operator new below; each timed batch reads it before and after
// and divides the difference by its sample count, so an average under one allocation per call
// prints as 0.
std::atomic<long> allocations{0};
}  // namespace

// Replacing the global operator new makes every scalar heap allocation in the program pass through
// the counter; a zero size asks malloc for one byte so a usable pointer still comes back, and a
// failed malloc throws bad_alloc.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Memory here comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zel::solve_steps;
using Clock = std::chrono::steady_clock;

constexpr int rg = 3;

// The conventional Na Cl cell has 8 atoms, so n = 2, 4, 5, 8 give 64, 512, 1000 and 4096 sites.
zel::StructureModel rock_salt(int n) {
  constexpr long double a = 5.64L;
  long double const h = 0.5L;
  zel::ReadyModel ready;
  ready.lattice.a = {a, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, a, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, a};
  ready.atoms = {{"Na", 1.0L, 0.0L, 0.0L, 0.0L}, {"Na", 1.0L, 0.0L, h, h}, {"Na", 1.0L, h, 0.0L, h},
                 {"Na", 1.0L, h, h, 0.0L},       {"Cl", -1.0L, h, 0.0L, 0.0L}, {"Cl", -1.0L, 0.0L, h, 0.0L},
                 {"Cl", -1.0L, 0.0L, 0.0L, h},   {"Cl", -1.0L, h, h, h}};
  ready.supercell_expansion = {n, n, n};
  return materialize_canonical_structure(ready);
}

// Estimates the cache's footprint by counting every listed container's elements as long doubles,
// the scratch site list as 64-bit words, and adding the object itself.
std::size_t cache_bytes(SwapEnergyCache const& c) {
  std::size_t const numbers = c.pair_matrix.size() + c.kpoint_weights.size() + c.cos_table.size() +
                              c.sin_table.size() + c.cached_charges.capacity() + c.structure_factor_cos.size() +
                              c.structure_factor_sin.size() + c.charge_deltas_scratch.capacity();
  return numbers * sizeof(long double) + c.changed_sites_scratch.capacity() * sizeof(std::uint64_t) + sizeof(c);
}

struct Timing {
  double median_us = 0.0;
  long allocations_per_call = 0;
};

// Median of single-call times; `call(i)` runs the i-th sample.
Timing time_calls(int samples, std::function<void(int)> const& call) {
  // samples must be positive: the median index and the allocation average both divide by it. The
  // std::function argument is built before the count is read, so its own allocation is not
  // counted.
  std::vector<double> us(static_cast<std::size_t>(samples));
  long const before = allocations.load();
  for (int i = 0; i < samples; ++i) {
    auto const start = Clock::now();
    call(i);
    us[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  long const made = allocations.load() - before;
  // With 2001 samples the median is element 1000, the exact middle.
  std::nth_element(us.begin(), us.begin() + samples / 2, us.end());
  return {us[static_cast<std::size_t>(samples / 2)], made / samples};
}

// Pairs of one cation (even offset in the primitive order: first four atoms)
// and one anion, so every exchange changes charges.
std::vector<std::pair<unsigned long, unsigned long>> unequal_pairs(zel::StructureModel const& s, int count,
                                                                   std::mt19937& rng) {
  // Indices are drawn with replacement, and a pair is kept only when its two oxidations differ, so
  // a site is never paired with itself.
  std::uniform_int_distribution<unsigned long> pick(0, s.sites.size() - 1);
  std::vector<std::pair<unsigned long, unsigned long>> pairs;
  while (static_cast<int>(pairs.size()) < count) {
    unsigned long const a = pick(rng);
    unsigned long const b = pick(rng);
    if (s.sites[a].oxidation != s.sites[b].oxidation) {
      pairs.emplace_back(a, b);
    }
  }
  return pairs;
}

}  // namespace

int main() {
  std::printf("rock salt a = 5.64 angstrom, rg_find_factor %d, chop_level 8; times are medians of 2001 calls\n", rg);
  std::printf("%6s %6s %10s %12s %10s %10s %10s %10s %10s %7s\n", "sites", "K", "build_s", "bytes", "real_us",
              "recip_us", "commit_us", "incr2_us", "incr4_us", "allocs");
  // A fixed seed gives the same pairs on every run.
  std::mt19937 rng(12345u);
  for (int n : {2, 4, 5, 8}) {
    zel::StructureModel structure = rock_salt(n);
    auto const start = Clock::now();
    SwapEnergyCache cache = create_swap_energy_cache(structure, rg, 8.0L);
    double const build_s = std::chrono::duration<double>(Clock::now() - start).count();
    evaluate_total_with_cache(cache, structure);

    int const samples = 2001;
    auto const pairs = unequal_pairs(structure, samples, rng);
    // Writing each result to a volatile keeps the timed calls from being optimized away.
    volatile long double sink = 0.0L;
    Timing const real = time_calls(samples, [&](int i) {
      sink = evaluate_swap_real_delta_from_cache(cache, structure, pairs[i].first, pairs[i].second);
    });
    Timing const recip = time_calls(samples, [&](int i) {
      sink = evaluate_swap_recip_delta_from_cache(cache, structure, pairs[i].first, pairs[i].second);
    });
    // Commits walk the structure along; the exchange itself is not timed.
    std::vector<double> commit_us;
    commit_us.reserve(samples);
    long const commit_allocs_before = allocations.load();
    for (int i = 0; i < samples; ++i) {
      // Pairs were drawn on the starting structure, so after earlier exchanges a later pair may
      // hold equal charges.
      auto const [a, b] = pairs[i];
      auto const t0 = Clock::now();
      commit_swap_state(cache, structure, a, b);
      commit_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // The exchange follows the commit so that the structure matches the state the cache has just
      // committed before the next pair.
      std::swap(structure.sites[a].kind, structure.sites[b].kind);
      std::swap(structure.sites[a].oxidation, structure.sites[b].oxidation);
    }
    // The allocation count here covers the exchanges as well as the commits.
    long const commit_allocs = (allocations.load() - commit_allocs_before) / samples;
    std::nth_element(commit_us.begin(), commit_us.begin() + samples / 2, commit_us.end());

    // Incremental totals alternate between the structure and a copy with one
    // or two exchanges, so every call changes 2 or 4 sites.
    auto incremental = [&](int exchanges) {
      // Only oxidations are exchanged in the copy, so the cache sees changed charges on exactly 2
      // or 4 distinct sites.
      zel::StructureModel other = structure;
      std::vector<unsigned long> used;
      while (static_cast<int>(used.size()) < 2 * exchanges) {
        auto const [a, b] = unequal_pairs(structure, 1, rng).front();
        bool const fresh_a = std::find(used.begin(), used.end(), a) == used.end();
        bool const fresh_b = std::find(used.begin(), used.end(), b) == used.end();
        if (fresh_a && fresh_b) {
          std::swap(other.sites[a].oxidation, other.sites[b].oxidation);
          used.insert(used.end(), {a, b});
        }
      }
      // This untimed call leaves the cache at the structure, so the first timed call (i = 0, the
      // copy) differs from it by just those sites; even calls then price the copy and odd ones the
      // structure.
      evaluate_total_with_incremental_update(cache, structure);
      return time_calls(samples, [&](int i) {
        sink = evaluate_total_with_incremental_update(cache, i % 2 == 0 ? other : structure);
      });
    };
    Timing const incr2 = incremental(1);
    Timing const incr4 = incremental(2);
    (void)sink;
    // The allocs column sums the per-call averages of all five timed operations.
    std::printf("%6zu %6zu %10.3f %12zu %10.3f %10.3f %10.3f %10.3f %10.3f %7ld\n", structure.sites.size(),
                cache.kpoint_weights.size(), build_s, cache_bytes(cache), real.median_us, recip.median_us,
                commit_us[static_cast<std::size_t>(samples / 2)], incr2.median_us, incr4.median_us,
                real.allocations_per_call + recip.allocations_per_call + commit_allocs + incr2.allocations_per_call +
                    incr4.allocations_per_call);
  }
  return 0;
}
