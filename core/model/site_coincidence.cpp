#include "core/model/site_coincidence.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/model/number_text.hpp"

namespace zel {

namespace {

using Index3 = std::array<std::size_t, 3>;

struct Grid {
  Index3 bins{1, 1, 1};  // per axis
  Vec3 span{};           // fractional reach of the tolerance per axis
};

// Bins per axis: each at least twice as wide as the fractional span that
// `tolerance` angstrom can cover along the axis, so a coincident pair lies in
// one bin or in two neighbouring ones; at most `cap`, so a tiny tolerance
// does not make more bins than positions.
std::optional<Grid> grid_for(Lattice const& lattice, long double tolerance, std::size_t cap) {
  long double const volume = lattice.a[0] * (lattice.b[1] * lattice.c[2] - lattice.b[2] * lattice.c[1]) -
                             lattice.a[1] * (lattice.b[0] * lattice.c[2] - lattice.b[2] * lattice.c[0]) +
                             lattice.a[2] * (lattice.b[0] * lattice.c[1] - lattice.b[1] * lattice.c[0]);
  if (volume == 0.0L || !std::isfinite(volume)) return std::nullopt;
  // Row i of the inverse cell: the fractional change along axis i per angstrom.
  Vec3 const normals[3] = {cross_product(lattice.b, lattice.c), cross_product(lattice.c, lattice.a),
                           cross_product(lattice.a, lattice.b)};
  Grid grid;
  for (std::size_t i = 0; i < 3; ++i) {
    long double const span = tolerance * vector_length(normals[i]) / fabsl(volume);
    if (!std::isfinite(span)) return std::nullopt;
    long double const fit = span > 0.0L ? floorl(0.5L / span) : static_cast<long double>(cap);
    grid.bins[i] = fit >= static_cast<long double>(cap) ? cap : std::max<std::size_t>(1, static_cast<std::size_t>(fit));
    grid.span[i] = 2.0L * span;  // twice: the cheap test below must never drop a pair
  }
  return grid;
}

long double wrap_unit(long double f) {
  long double const wrapped = f - floorl(f);
  return wrapped >= 1.0L ? 0.0L : wrapped;  // a tiny negative f rounds up to 1
}

std::size_t bin_along(long double wrapped, std::size_t bins) {
  return std::min(bins - 1, static_cast<std::size_t>(wrapped * static_cast<long double>(bins)));
}

// The bins b - 1, b, b + 1 around the cube, each once.
std::size_t neighbour_bins(std::size_t b, std::size_t bins, std::array<std::size_t, 3>& out) {
  if (bins == 1) {
    out[0] = 0;
    return 1;
  }
  out[0] = b;
  out[1] = (b + 1) % bins;
  if (bins == 2) return 2;
  out[2] = (b + bins - 1) % bins;
  return 3;
}

bool finite_position(Vec3 const& f) { return std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]); }

// Whether the nearest images of two wrapped positions lie within
// `tolerance`; the nearest image by folding each difference into [-1/2, 1/2]
// is the true one for distances far below the cell's size. A pair beyond the
// tolerance's fractional reach along an axis is dropped before the Cartesian
// length is taken.
bool within(Lattice const& lattice, Grid const& grid, Vec3 const& p, Vec3 const& q, long double tolerance) {
  Vec3 d{};
  for (std::size_t k = 0; k < 3; ++k) {
    d[k] = q[k] - p[k];
    if (d[k] > 0.5L) d[k] -= 1.0L;
    if (d[k] < -0.5L) d[k] += 1.0L;
    if (fabsl(d[k]) > grid.span[k]) return false;
  }
  return vector_length(fractional_to_cartesian(d[0], d[1], d[2], lattice)) <= tolerance;
}

}  // namespace

std::optional<SiteCoincidence> find_coincident_sites(Lattice const& lattice, std::vector<Vec3> const& fractional,
                                                     long double tolerance) {
  std::size_t const n = fractional.size();
  if (n < 2) return std::nullopt;
  std::size_t const cap = std::max<std::size_t>(1, static_cast<std::size_t>(ceill(cbrtl(static_cast<long double>(n)))));
  std::optional<Grid> const grid = grid_for(lattice, tolerance, cap);
  if (!grid) return std::nullopt;
  Index3 const m = grid->bins;
  std::size_t const n_bins = m[0] * m[1] * m[2];

  // Counting sort of the finite positions by bin, each bin in index order;
  // walking the bins in storage order keeps the neighbours' data in cache.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> bin_of(n, none);
  std::vector<std::size_t> starts(n_bins + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite_position(fractional[i])) continue;
    Vec3 const& f = fractional[i];
    bin_of[i] = (bin_along(wrap_unit(f[0]), m[0]) * m[1] + bin_along(wrap_unit(f[1]), m[1])) * m[2] +
                bin_along(wrap_unit(f[2]), m[2]);
    ++starts[bin_of[i] + 1];
  }
  for (std::size_t b = 0; b < n_bins; ++b) starts[b + 1] += starts[b];
  std::vector<std::size_t> index(starts[n_bins]);
  std::vector<Vec3> wrapped(starts[n_bins]);
  std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (bin_of[i] == none) continue;
    std::size_t const slot = fill[bin_of[i]]++;
    index[slot] = i;
    for (std::size_t k = 0; k < 3; ++k) wrapped[slot][k] = wrap_unit(fractional[i][k]);
  }

  // Every pair is met once, from its later site; the first pair is kept.
  std::optional<SiteCoincidence> first;
  auto const earlier_pair = [&](std::size_t i, std::size_t j) {
    return !first || j < first->second || (j == first->second && i < first->first);
  };
  std::array<std::size_t, 3> around[3];
  std::size_t counts[3];
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (starts[b] == starts[b + 1]) continue;
    Index3 const at{b / (m[1] * m[2]), (b / m[2]) % m[1], b % m[2]};
    for (std::size_t k = 0; k < 3; ++k) counts[k] = neighbour_bins(at[k], m[k], around[k]);
    for (std::size_t u = 0; u < counts[0]; ++u) {
      for (std::size_t v = 0; v < counts[1]; ++v) {
        for (std::size_t w = 0; w < counts[2]; ++w) {
          std::size_t const nb = (around[0][u] * m[1] + around[1][v]) * m[2] + around[2][w];
          for (std::size_t t = starts[b]; t < starts[b + 1]; ++t) {
            std::size_t const j = index[t];
            for (std::size_t s = starts[nb]; s < starts[nb + 1] && index[s] < j; ++s) {
              if (earlier_pair(index[s], j) && within(lattice, *grid, wrapped[s], wrapped[t], tolerance)) {
                first = SiteCoincidence{index[s], j};
              }
            }
          }
        }
      }
    }
  }
  return first;
}

std::string coincident_sites_text(char const* noun, SiteCoincidence const& pair, std::string const& first_kind,
                                  Vec3 const& first_position, std::string const& second_kind,
                                  Vec3 const& second_position) {
  std::ostringstream text = classic_stream();
  auto const site = [&](std::size_t index, std::string const& kind, Vec3 const& p) {
    text << index << " (" << kind << " at " << p[0] << ", " << p[1] << ", " << p[2] << ")";
  };
  text << noun << "s ";
  site(pair.first, first_kind, first_position);
  text << " and ";
  site(pair.second, second_kind, second_position);
  text << " lie on one site (closer than " << site_coincidence_tolerance << " angstrom)";
  return text.str();
}

}  // namespace zel
