// Positions for ions a composition needs but the structure lacks: random
// seeds expanded by symmetry operations, the best of many trials kept.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model/guide_records.hpp"
#include "core/model/records.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::guide_steps {

struct AddIonsOptions {
  long double shell_width = 1.0L;  // first neighbour shell above the nearest distance, angstrom
  long double wyc_identity_length =
      0.2L;  // closest a new seed's first image may come to the trial's positions, angstrom
  std::array<long double, 3> abc_weights{2.0L, 2.0L, 1.0L};  // weights of Cartesian x, y, z in the weighted distance
  int n_random_seeds = 2000;                                 // trials
  std::uint32_t random_seed = 0;  // seeds the call's own draws, the sequence srand(seed)/rand give
  // Asked about every tenth of a second of work; true fails with
  // "compute_add_ions cancelled", and its own errors pass through. Empty: never.
  std::function<bool()> cancel;
};

struct AddedSite {
  std::array<long double, 3> fractional{0.0L, 0.0L, 0.0L};  // each in [0, 1)
  std::array<long double, 3> cartesian{0.0L, 0.0L, 0.0L};   // angstrom
};

struct AddIonsResult {
  std::vector<AddedSite> added_sites;                           // n_to_add entries in generation order
  std::vector<std::array<long double, 3>> chosen_random_seeds;  // seeds of the best trial that placed a position
  long double neighbor_distance_max = 0.0L;                     // best trial's score; -1e18 when no trial ran
  std::vector<std::string> log;                                 // one line per trial that became the best so far
};

// Fails with "compute_add_ions requires at least one WYC operation" when
// positions are wanted but no operation is given. Draws from a generator
// state of its own, so equal inputs give equal results in any thread.
AddIonsResult compute_add_ions(Lattice const& lattice,
                               std::vector<std::array<long double, 3>> const& existing_fractional,
                               std::vector<SymmetryOperation> const& operations, int n_to_add,
                               AddIonsOptions const& options);
// The same answering the caller's poll instead of options.cancel, so that a
// caller making many searches keeps one clock over all of them.
AddIonsResult compute_add_ions(Lattice const& lattice,
                               std::vector<std::array<long double, 3>> const& existing_fractional,
                               std::vector<SymmetryOperation> const& operations, int n_to_add,
                               AddIonsOptions const& options, CancelPoll& poll);

}  // namespace zel::guide_steps
