// Two sites of a periodic cell on one position: the Ewald sum would divide by
// their zero distance, so such a structure is refused wherever it is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ewald_geometry.hpp"
#include "core/model/records.hpp"

namespace zel {

class CancelPoll;

// Angstrom; far below any interatomic distance, far above the rounding of
// coordinates written with a dozen digits.
inline constexpr long double site_coincidence_tolerance = 1e-6L;

struct SiteCoincidence {
  std::size_t first = 0;   // the earlier site
  std::size_t second = 0;  // the later site
};

// The first pair of fractional positions (by the later index, then the
// earlier) that lie within `tolerance` angstrom of each other in the periodic
// cell `lattice` (any images, so 0 and 1 coincide). Non-finite positions are
// never paired (callers refuse them first); a cell without a finite, nonzero
// volume has no periodic distance and gives no pair. Cost grows linearly with
// the number of positions however they crowd: each is compared only with the
// earlier ones in its own and the neighbouring cells of a grid as fine as the
// tolerance, which hold few sites until the first pair is met. `poll` is
// asked between positions.
std::optional<SiteCoincidence> find_coincident_sites(Lattice const& lattice, std::vector<Vec3> const& fractional,
                                                     CancelPoll& poll,
                                                     long double tolerance = site_coincidence_tolerance);
// The same without a cancel hook.
std::optional<SiteCoincidence> find_coincident_sites(Lattice const& lattice, std::vector<Vec3> const& fractional,
                                                     long double tolerance = site_coincidence_tolerance);

// "<noun>s i (kind at x, y, z) and j (kind at x, y, z) lie on one site (closer
// than 1e-06 angstrom)": the pair as a reader reports it.
std::string coincident_sites_text(char const* noun, SiteCoincidence const& pair, std::string const& first_kind,
                                  Vec3 const& first_position, std::string const& second_kind,
                                  Vec3 const& second_position);

}  // namespace zel
