// Nested evaluation of a window of primary candidates: under every primary
// candidate, every combination of the other recipes' candidates is priced
// (depth first, the last recipe fastest), incrementally through the energy
// cache when one is given, and reduced as the plain window evaluation does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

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

// What the fast leaves keep between the windows a caller evaluates in a row
// on one cache (the solve's walk): the working structure, the pool writers
// and a site potential table's walk state are set up once and carried, so
// that a window costs only its leaves and its energies do not depend on where
// windows begin. The cache's sums then lag behind the last priced leaf until
// close_nested_walk brings them there; the counters never lag.
class NestedWalkCarry {
 public:
  NestedWalkCarry();
  ~NestedWalkCarry();
  NestedWalkCarry(NestedWalkCarry&&) noexcept;
  NestedWalkCarry& operator=(NestedWalkCarry&&) noexcept;

  struct Leaves;
  std::unique_ptr<Leaves> leaves;  // null until a window sets them up
};

// Brings the carry's cache to the last leaf priced (from a site potential
// table's walk) and empties the carry; an empty carry is left alone.
void close_nested_walk(NestedWalkCarry& carry);

// What the solve adds to a nested walk beyond the progress function.
struct NestedWindowControl {
  // Polled once a window has run for a second, then every quarter second
  // (short windows never call it); true fails with "solve cancelled".
  std::function<bool()> cancel;
  SolveClock clock;                      // times the cancellation polls
  NestedLeafTimings* timings = nullptr;  // null: phases not measured
  // A site potential table of the pool sites for the cache's geometry, built
  // here on first use where affordable and kept by the caller for later
  // windows; the fast walk with a cache then prices its leaves over the sites
  // that differ from the table's reference instead of through the structure
  // factors. Null: structure factors only.
  SitePotentialTable* potentials = nullptr;
  // Given: a stop (progress returning false) drops the leaves of the primary
  // candidate it cut, so that the result covers whole candidates only, and
  // this receives how many of the window's candidates that is (all of them
  // without a stop). Null: a stop keeps every leaf priced.
  std::size_t* finished_candidates = nullptr;
  // Given: the fast leaves of this window continue from, and are left in,
  // the carry; the cache, ready model and summary must be the same objects
  // as in the carry's earlier windows. Null: each window starts afresh and
  // leaves the cache at its last leaf.
  NestedWalkCarry* carry = nullptr;
  // Leaves the caller will walk on this cache in all, when it knows more
  // than this window (0: only this window's): what a site potential table
  // is judged to pay back on.
  std::uint64_t walk_leaves = 0;
  // The window's best and worst carry their structures only when their
  // energies pass these (strictly): a caller that holds a lower best and a
  // higher worst already is spared copying structures it would drop.
  // best_present and worst_present say whether they do.
  long double snapshot_below = std::numeric_limits<long double>::infinity();
  long double snapshot_above = -std::numeric_limits<long double>::infinity();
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
