#include "core/model/site_coincidence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/model/cancel_poll.hpp"
#include "core/model/cell_coordinates.hpp"
#include "core/model/number_text.hpp"

namespace zel {

namespace {

using Index3 = std::array<std::uint64_t, 3>;

// Bins per axis stay within 32 bits, so that a bin's numbers make a small key.
constexpr std::uint64_t kMostBins = std::uint64_t{1} << 32;

struct Grid {
  Index3 bins{1, 1, 1};  // per axis
  Vec3 span{};           // fractional reach of the tolerance per axis, doubled
};

// Bins per axis: each over four times as wide as the reach the pair test
// allows along the axis (twice the fractional span that `tolerance` angstrom
// can cover), so the partners of a site lie in its own bin and at most one
// neighbour, mostly in its own. Bins this fine hold few sites that are
// pairwise apart, however the sites crowd.
std::optional<Grid> grid_for(Lattice const& lattice, long double tolerance) {
  long double const volume = cell_volume(lattice);
  if (volume == 0.0L || !std::isfinite(volume)) return std::nullopt;
  // Row i of the inverse cell: the fractional change along axis i per angstrom.
  Vec3 const normals[3] = {cross_product(lattice.b, lattice.c), cross_product(lattice.c, lattice.a),
                           cross_product(lattice.a, lattice.b)};
  Grid grid;
  for (std::size_t i = 0; i < 3; ++i) {
    long double const span = tolerance * vector_length(normals[i]) / fabsl(volume);
    if (!std::isfinite(span)) return std::nullopt;
    long double const fit = span > 0.0L ? floorl(1.0L / (8.4L * span)) : static_cast<long double>(kMostBins);
    grid.bins[i] = fit >= static_cast<long double>(kMostBins)
                       ? kMostBins
                       : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(fit));
    grid.span[i] = 2.0L * span;  // twice: the cheap test below must never drop a pair
  }
  return grid;
}

long double wrap_unit(long double f) {
  long double const wrapped = f - floorl(f);
  return wrapped >= 1.0L ? 0.0L : wrapped;  // a tiny negative f rounds up to 1
}

Vec3 wrapped_position(Vec3 const& f) { return {wrap_unit(f[0]), wrap_unit(f[1]), wrap_unit(f[2])}; }

std::uint64_t bin_along(long double wrapped, std::uint64_t bins) {
  return std::min(bins - 1, static_cast<std::uint64_t>(wrapped * static_cast<long double>(bins)));
}

// The bins that a partner of the wrapped coordinate `f` can lie in, a
// partner being at most `reach` away along the axis: from the bin of f minus
// the reach round to the bin of f plus it, one or two bins. A margin far
// above the rounding of the differences (which may take a whole cell off)
// keeps a partner on the edge of a bin.
std::size_t partner_bins(long double f, long double reach, std::uint64_t bins, std::array<std::uint64_t, 2>& out) {
  long double const margin = reach * 1.01L + 1e-18L;
  out[0] = bin_along(wrap_unit(f - margin), bins);
  std::uint64_t const last = bin_along(wrap_unit(f + margin), bins);
  if (last == out[0]) return 1;
  out[1] = last;
  return 2;
}

using BinKey = std::array<std::uint32_t, 3>;

BinKey bin_key(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
  return {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)};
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

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The occupied bins, open addressing on their keys: each slot holds the
// latest site put in its bin, whose `next` entry links the earlier ones.
class BinTable {
 public:
  explicit BinTable(std::size_t sites) {
    std::size_t capacity = 16;
    while (capacity < 2 * sites) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }
  // The latest site in the bin, kNone when it holds none.
  std::size_t head(BinKey const& key) const { return slots_[slot(key)].head; }
  void put(BinKey const& key, std::size_t site, std::vector<std::size_t>& next) {
    Slot& s = slots_[slot(key)];
    s.key = key;
    next[site] = s.head;
    s.head = site;
  }

 private:
  // Key and head side by side: one cache line answers a look-up.
  struct Slot {
    BinKey key{};
    std::size_t head = kNone;
  };
  static bool same(BinKey const& x, BinKey const& y) { return x[0] == y[0] && x[1] == y[1] && x[2] == y[2]; }
  // The key's slot, or the empty one where it would go.
  std::size_t slot(BinKey const& key) const {
    std::uint64_t h = ((std::uint64_t{key[0]} << 32) | key[1]) ^ (std::uint64_t{key[2]} * 0x9e3779b97f4a7c15ULL);
    // splitmix64's finaliser
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    std::size_t s = static_cast<std::size_t>(h) & mask_;
    while (slots_[s].head != kNone && !same(slots_[s].key, key)) s = (s + 1) & mask_;
    return s;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

std::optional<SiteCoincidence> find_coincident_sites(Lattice const& lattice, std::vector<Vec3> const& fractional,
                                                     CancelPoll& poll, long double tolerance) {
  std::size_t const n = fractional.size();
  if (n < 2) return std::nullopt;
  std::optional<Grid> const grid = grid_for(lattice, tolerance);
  if (!grid) return std::nullopt;
  Index3 const m = grid->bins;

  // The sites go into the grid in index order, each after it is compared
  // with those already there: the first site that meets an earlier one is
  // the pair's later site. Until then the sites in the grid are pairwise
  // apart, so each bin holds few of them however many sites share a spot.
  BinTable table(n);
  std::vector<std::size_t> next(n, kNone);
  std::array<std::uint64_t, 2> around[3];
  std::size_t counts[3];
  for (std::size_t j = 0; j < n; ++j) {
    poll.check();
    if (!finite_position(fractional[j])) continue;
    Vec3 const q = wrapped_position(fractional[j]);
    Index3 const at{bin_along(q[0], m[0]), bin_along(q[1], m[1]), bin_along(q[2], m[2])};
    for (std::size_t k = 0; k < 3; ++k) counts[k] = partner_bins(q[k], grid->span[k], m[k], around[k]);
    bool met = false;
    for (std::size_t u = 0; u < counts[0] && !met; ++u) {
      for (std::size_t v = 0; v < counts[1] && !met; ++v) {
        for (std::size_t w = 0; w < counts[2] && !met; ++w) {
          for (std::size_t i = table.head(bin_key(around[0][u], around[1][v], around[2][w])); i != kNone && !met;
               i = next[i]) {
            met = within(lattice, *grid, wrapped_position(fractional[i]), q, tolerance);
          }
        }
      }
    }
    if (!met) {
      table.put(bin_key(at[0], at[1], at[2]), j, next);
      continue;
    }
    // The earliest site that `j` meets, by one pass over those before it.
    for (std::size_t i = 0;; ++i) {
      poll.check();
      if (finite_position(fractional[i]) && within(lattice, *grid, wrapped_position(fractional[i]), q, tolerance)) {
        return SiteCoincidence{i, j};
      }
    }
  }
  return std::nullopt;
}

std::optional<SiteCoincidence> find_coincident_sites(Lattice const& lattice, std::vector<Vec3> const& fractional,
                                                     long double tolerance) {
  CancelPoll idle;
  return find_coincident_sites(lattice, fractional, idle, tolerance);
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
