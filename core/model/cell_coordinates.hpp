// Cartesian positions as fractions of a cell, shared by every reader that
// takes sites in angstrom, so that a structure means the same cell whichever
// way its sites were written.
#pragma once

#include "core/model/records.hpp"

namespace zel {

// The signed triple product a.(b x c), angstrom^3.
long double cell_volume(Lattice const& cell);

// The structure with its Cartesian sites (angstrom) as fractions of its own
// lattice and the flag set to fractional: f_i is the position's projection on
// the reciprocal vector of axis i. A fractional structure comes back as it
// is. Callers refuse a lattice without a finite, nonzero volume first: such a
// cell gives fractions that are not finite.
StructureModel with_fractional_sites(StructureModel structure);

}  // namespace zel
