// Nested evaluation of a window of primary candidates: under every primary
// candidate, every combination of the other recipes' candidates is priced
// (depth first, the last recipe fastest), incrementally through the energy
// cache when one is given, and reduced as the plain window evaluation does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/model/records.hpp"
#include "core/solve/window_evaluation.hpp"

namespace zel::solve_steps {

struct SwapEnergyCache;
struct SitePotentialTable;

// (recipe index of the level, candidate index just finished or 0 before the
// level's first, the level's candidate count, counter after the update);
// returns false to stop the whole evaluation.
using NestedWindowProgress = std::function<bool(int, unsigned long long, unsigned long long, unsigned long long)>;

// Monotonic clock of the solve; an empty one stands for std::chrono::steady_clock.
using SolveClock = std::function<std::chrono::steady_clock::time_point()>;

// Seconds spent per phase of the leaves, for benchmarks. Measuring reads the
// clock a few times per leaf.
struct NestedLeafTimings {
  std::uint64_t leaves = 0;       // leaves measured
  long double build_sec = 0.0L;   // rewriting the changed pools, snapshots and entries
  long double energy_sec = 0.0L;  // pricing the leaf (cache update or full Ewald sum)
};

// What the solve adds to a nested walk beyond the progress function.
struct NestedWindowControl {
  // Polled once a window has run for a second, then every quarter second
  // (short windows never call it); true fails with "solve cancelled".
  std::function<bool()> cancel;
  SolveClock clock;                      // times the cancellation polls
  NestedLeafTimings* timings = nullptr;  // null: phases not measured
  // Site potentials of the pool sites for the cache's geometry, built here on
  // first use where affordable and kept by the caller for later windows; the
  // fast walk with a cache then prices its leaves through them instead of the
  // structure factors. Null: structure factors only.
  SitePotentialTable* potentials = nullptr;
  // Given: a stop (progress returning false) drops the leaves of the primary
  // candidate it cut, so that the result covers whole candidates only, and
  // this receives how many of the window's candidates that is (all of them
  // without a stop). Null: a stop keeps every leaf priced.
  std::size_t* finished_candidates = nullptr;
};

// Prices every combination under every candidate of the summary's
// primary_slice_window. With a cache (same supercell as the candidates) each
// energy is an incremental update of the previous one and rg_find_factor and
// chop_level are unused; without one each is a full Ewald evaluation.
// no_entries suppresses entries; an empty progress is never called.
WindowEvaluation evaluate_nested_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                                      int rg_find_factor, long double chop_level,
                                                      SwapEnergyCache* cache, bool no_entries,
                                                      NestedWindowProgress progress,
                                                      NestedWindowControl const& control = {});

// The same walk rebuilding the candidate ready model and structure at every
// leaf; the reference the fast walk above is checked against.
// Exported for the tests and benchmarks only.
WindowEvaluation evaluate_nested_primary_slice_window_literal(ReadyModel const& ready,
                                                              SearchSpaceSummary const& summary, int rg_find_factor,
                                                              long double chop_level, SwapEnergyCache* cache,
                                                              bool no_entries, NestedWindowProgress progress,
                                                              NestedWindowControl const& control = {});

}  // namespace zel::solve_steps
