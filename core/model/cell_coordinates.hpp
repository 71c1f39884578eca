// Cartesian positions as fractions of a cell, shared by every reader that
// takes sites in angstrom, so that a structure means the same cell whichever
// way its sites were written.
#pragma once

#include <string>

#include "core/model/records.hpp"

namespace zel {

// The signed triple product a.(b x c), angstrom^3, in the one order that
// every user shares, the Ewald set-up's among them.
long double cell_volume(Lattice const& cell);

// The cell's volume when it is finite and nonzero; otherwise fails with
// `before` + "lattice a=(..) b=(..) c=(..) has zero or non-finite volume (V)"
// + `after`, the one refusal of a cell without volume, which its callers
// place with `before` and `after` as their other errors are placed.
long double require_cell_volume(Lattice const& cell, std::string const& before = "", std::string const& after = "");

// The structure with its Cartesian sites (angstrom) as fractions of its own
// lattice and the flag set to fractional: f_i is the position's projection on
// the reciprocal vector of axis i. A fractional structure comes back as it
// is. Callers refuse a lattice without a finite, nonzero volume first
// (require_cell_volume): such a cell gives fractions that are not finite.
StructureModel with_fractional_sites(StructureModel structure);

}  // namespace zel
