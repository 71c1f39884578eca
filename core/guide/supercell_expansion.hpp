// Choice of the supercell repetitions that bring the site count closest to a target.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::guide_steps {

struct SupercellExpansionResult {
  std::array<int, 3> expansion{1, 1, 1};  // repetitions along a, b, c
  int expanded_n_atom_config = 0;         // sites of the chosen supercell
  std::vector<std::string> log;           // one line per candidate, then a summary line
};

// "SupercellExpansion = [ra,rb,rc]: ExpandedNAtomConfig= count".
std::string format_supercell_expansion_line(int r_a, int r_b, int r_c, std::int64_t count);

// Grows the supercell one repetition at a time along its shortest edge until
// the site count passes n_target_sites, then keeps the closer of the last two
// candidates (the smaller on a tie). Throws when n_atom_config is not positive
// and does not exceed the target, since the growth would never end, and,
// before any step, when the growth may take more than
// kMostSupercellExpansionSteps steps (one log line each; a needle or flat
// lattice), naming the lattice. The poll is answered between steps.
SupercellExpansionResult compute_supercell_expansion(zel::Lattice const& lattice, int n_atom_config,
                                                     int n_target_sites);
SupercellExpansionResult compute_supercell_expansion(zel::Lattice const& lattice, int n_atom_config, int n_target_sites,
                                                     CancelPoll& poll);

// Far beyond any sensible cell (a cube reaches 2^31 sites in under 4000 steps),
// and a log of a few tens of megabytes.
inline constexpr long double kMostSupercellExpansionSteps = 1.0e6L;

}  // namespace zel::guide_steps
