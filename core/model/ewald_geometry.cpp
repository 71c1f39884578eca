#include "core/model/ewald_geometry.hpp"

#include <algorithm>
#include <climits>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/model/cell_coordinates.hpp"
#include "core/model/fail.hpp"
#include "core/model/number_text.hpp"

namespace zel {
namespace {

constexpr long double c_count = 0.70710678118654752444L;    // scales the charge count in eta
constexpr long double c_accuracy = 5.2565217697569319786L;  // sqrt(-ln 1e-12)
constexpr long double pi = 3.141592653589793238462643383279502884L;
constexpr long double one_third = 0.33333333333333333334L;
constexpr long double corner_start = 1e10L;

// A quotient becomes a signed 32-bit count only when it is finite and fits;
// otherwise nothing is admitted.
bool truncate_to_count(long double quotient, std::int64_t& count) {
  if (!(quotient > -2147483649.0L && quotient < 2147483648.0L)) {
    return false;
  }
  count = static_cast<std::int64_t>(static_cast<int>(quotient));
  return true;
}

// Offsets along one axis beyond 2 * reach / spacing + 2 cannot pass the
// distance tests (the 2 leaves room for any rounding of the inputs), so the
// walk stops there; the admitted terms and their order are those of the full
// walk. Non-finite means none.
bool walk_limit(long double reach, long double spacing, std::int64_t requested, std::int64_t& limit) {
  long double const bound = 2.0L * reach / spacing + 2.0L;
  if (!(bound >= 0.0L && bound < 9.0e18L)) {
    return false;
  }
  limit = std::min(requested, static_cast<std::int64_t>(bound));
  return true;
}

// The offsets along one axis a periodic walk visits whatever the factor:
// every term the cut-off admits lies within ceil(reach / spacing) + 1 of the
// origin (an image cell k layers out is at least k - 1 layer spacings away, a
// reciprocal vector u planes out at least u plane spacings), and one more
// leaves room for any rounding of the distance tests. Past the count range
// the walk's own limit decides.
std::int64_t layers_needed(long double reach, long double spacing, std::int64_t requested, ImageWalk walk) {
  if (walk != ImageWalk::periodic) {
    return requested;
  }
  long double const layers = ceill(reach / spacing) + 2.0L;
  std::int64_t const needed = layers >= 0.0L && layers < 9.0e18L ? static_cast<std::int64_t>(layers) : INT64_MAX;
  return std::max(requested, needed);
}

long double min_corner_distance(Lattice const& cell, std::array<Vec3, 8> const& corners, ImageOffset const& offset) {
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  long double const i = static_cast<long double>(offset[0]);
  long double const j = static_cast<long double>(offset[1]);
  long double const k = static_cast<long double>(offset[2]);
  long double best = corner_start;
  for (Vec3 const& cm : corners) {
    Vec3 shifted;
    for (int d = 0; d < 3; ++d) {
      shifted[d] = ((cm[d] + i * a[d]) + j * b[d]) + k * c[d];
    }
    for (Vec3 const& cn : corners) {
      long double const distance = vector_length({shifted[0] - cn[0], shifted[1] - cn[1], shifted[2] - cn[2]});
      if (distance < best) {
        best = distance;
      }
    }
  }
  return best;
}

// Entries of the box of offsets a walk can visit for any factor: the
// per-axis limits of walk_limit, each side taken both ways around zero.
long double walk_box(std::array<long double, 3> const& reach, std::array<long double, 3> const& spacing) {
  long double box = 1.0L;
  for (int d = 0; d < 3; ++d) {
    box = box * (2.0L * truncl(2.0L * reach[d] / spacing[d] + 2.0L) + 1.0L);
  }
  return box;
}

// A cell can be summed when its volume is finite and nonzero and the walks
// over image cells and reciprocal vectors stay within counts the system can
// hold, signed 32-bit. Whatever the factor, the image walk stays inside the
// box |i| <= 2 reach / spacing + 2 per axis (layer spacing |V| / |b x c| and
// so on, reach = rmax + |a| + |b| + |c|) and the reciprocal walk inside
// |u| <= 2 gmax |a| / (2 pi) + 2. The splitting follows the volume alone, so
// a cell whose volume is small for its edges (a needle, a flat or
// near-degenerate cell, one very long axis) makes a box explode even at
// factor 1; such a cell is refused when either box exceeds INT_MAX entries.
void require_summable_cell(Lattice const& cell, EwaldSplitting const& split) {
  auto refuse = [&cell](auto const&... reason) {
    fail("cannot sum the Ewald energy over the lattice ", format_lattice_text(cell), ": ", reason...);
  };
  require_cell_volume(cell);
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  long double const abs_volume = fabsl(split.volume);
  long double const reach = split.rmax + ((vector_length(a) + vector_length(b)) + vector_length(c));
  long double const images = walk_box({reach, reach, reach}, {abs_volume / vector_length(cross_product(b, c)),
                                                              abs_volume / vector_length(cross_product(c, a)),
                                                              abs_volume / vector_length(cross_product(a, b))});
  long double const vectors =
      walk_box({split.gmax, split.gmax, split.gmax},
               {ewald_two_pi / vector_length(a), ewald_two_pi / vector_length(b), ewald_two_pi / vector_length(c)});
  long double const limit = static_cast<long double>(INT_MAX);
  if (!(images <= limit)) {
    refuse("its volume is too small for its edges (up to ", static_cast<double>(images),
           " image cells to walk, more than ", INT_MAX, ")");
  }
  if (!(vectors <= limit)) {
    refuse("its volume is too small for its edges (up to ", static_cast<double>(vectors),
           " reciprocal vectors to walk, more than ", INT_MAX, ")");
  }
}

}  // namespace

std::string format_lattice_text(Lattice const& cell) {
  std::ostringstream text = classic_stream();
  text << std::setprecision(12);
  char const* names[3] = {"a", "b", "c"};
  Vec3 const* vectors[3] = {&cell.a, &cell.b, &cell.c};
  for (int v = 0; v < 3; ++v) {
    Vec3 const& r = *vectors[v];
    text << (v == 0 ? "" : " ") << names[v] << "=(" << r[0] << ", " << r[1] << ", " << r[2] << ")";
  }
  return text.str();
}

EwaldSplitting compute_ewald_splitting(Lattice const& cell, std::size_t n_charges) {
  EwaldSplitting s;
  s.volume = cell_volume(cell);
  long double const n = static_cast<long double>(static_cast<std::uint64_t>(n_charges));
  s.eta = powl(n * c_count / (s.volume * s.volume), one_third) * pi;
  s.alpha = sqrtl(s.eta);
  s.rmax = c_accuracy / s.alpha;
  s.gmax = (s.alpha + s.alpha) * c_accuracy;
  // Without charges nothing is summed: the empty sums need no walk.
  if (n_charges != 0) {
    require_summable_cell(cell, s);
  }
  return s;
}

std::vector<ImageOffset> find_image_offsets(Lattice const& cell, EwaldSplitting const& split, int rg_find_factor,
                                            ImageWalk walk) {
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  long double const rmax = split.rmax;
  Vec3 const diagonal{(a[0] + b[0]) + c[0], (a[1] + b[1]) + c[1], (a[2] + b[2]) + c[2]};
  std::int64_t s0 = 0;
  if (!truncate_to_count(rmax / vector_length(diagonal), s0)) {
    return {};
  }
  std::int64_t const nshell = s0 != 0 ? static_cast<std::int64_t>(rg_find_factor) * s0 : rg_find_factor;
  // Zero cut-off: the strict corner test cannot pass.
  if ((walk == ImageWalk::factor_shells && nshell < 1) || !(rmax > 0.0L)) {
    return {};
  }
  // An image whose offset component along an axis exceeds the cut-off plus the
  // cell's extent, over the layer spacing, cannot pass the corner test.
  long double const reach = rmax + ((vector_length(a) + vector_length(b)) + vector_length(c));
  long double const abs_volume = fabsl(split.volume);
  std::array<long double, 3> const spacing{abs_volume / vector_length(cross_product(b, c)),
                                           abs_volume / vector_length(cross_product(c, a)),
                                           abs_volume / vector_length(cross_product(a, b))};
  ImageOffset limit{0, 0, 0};
  for (int d = 0; d < 3; ++d) {
    if (!walk_limit(reach, spacing[d], layers_needed(rmax, spacing[d], nshell, walk), limit[d])) {
      return {};
    }
  }
  std::array<Vec3, 8> corners;
  for (int m = 0; m < 8; ++m) {
    corners[m] = fractional_to_cartesian(static_cast<long double>(m & 1), static_cast<long double>((m >> 1) & 1),
                                         static_cast<long double>((m >> 2) & 1), cell);
  }
  // listed[(i + L0) ...] marks admitted offsets; the origin counts as listed.
  std::vector<char> listed;
  // Each limit is below 9e18 (walk_limit), so a span fits; their product may not.
  auto span = [](std::int64_t l) { return 2 * static_cast<std::size_t>(l) + 1; };
  std::size_t const span0 = span(limit[0]), span1 = span(limit[1]), span2 = span(limit[2]);
  std::size_t table = 0;
  if (__builtin_mul_overflow(span0, span1, &table) || __builtin_mul_overflow(table, span2, &table) ||
      table > listed.max_size()) {
    throw std::length_error("find_image_offsets: the image walk of " + std::to_string(limit[0]) + " x " +
                            std::to_string(limit[1]) + " x " + std::to_string(limit[2]) +
                            " offsets per sign exceeds the largest possible table");
  }
  listed.assign(table, 0);
  auto slot = [&](ImageOffset const& o) {
    return (static_cast<std::size_t>(o[0] + limit[0]) * span1 + static_cast<std::size_t>(o[1] + limit[1])) * span2 +
           static_cast<std::size_t>(o[2] + limit[2]);
  };
  listed[slot({0, 0, 0})] = 1;
  std::vector<ImageOffset> admitted;
  static constexpr int signs[8][3] = {{1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1},
                                      {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
  for (auto const& s : signs) {
    for (std::int64_t i = 0; i < limit[0]; ++i) {
      for (std::int64_t j = 0; j < limit[1]; ++j) {
        for (std::int64_t k = 0; k < limit[2]; ++k) {
          ImageOffset const offset{s[0] * i, s[1] * j, s[2] * k};
          std::size_t const at = slot(offset);
          if (listed[at] != 0) {
            continue;
          }
          if (rmax > min_corner_distance(cell, corners, offset)) {
            listed[at] = 1;
            admitted.push_back(offset);
          }
        }
      }
    }
  }
  return admitted;
}

std::vector<ReciprocalVector> find_reciprocal_vectors(Lattice const& cell, EwaldSplitting const& split, long double tol,
                                                      int rg_find_factor, ImageWalk walk) {
  long double const volume = split.volume;
  long double const gmax = split.gmax;
  auto reciprocal = [&](Vec3 const& u, Vec3 const& v) {
    Vec3 const n = cross_product(u, v);
    return Vec3{((n[0] * 2) * pi) / volume, ((n[1] * 2) * pi) / volume, ((n[2] * 2) * pi) / volume};
  };
  Vec3 const g1 = reciprocal(cell.b, cell.c);
  Vec3 const g2 = reciprocal(cell.c, cell.a);
  Vec3 const g3 = reciprocal(cell.a, cell.b);
  long double const shortest = std::min(std::min(vector_length(g1), vector_length(g2)), vector_length(g3));
  std::int64_t k0 = 0;
  if (!truncate_to_count(gmax / shortest, k0)) {
    return {};
  }
  std::int64_t const extent = k0 != 0 ? static_cast<std::int64_t>(rg_find_factor) * k0 : rg_find_factor;
  if (walk == ImageWalk::factor_shells && extent < 0) {
    return {};
  }
  // G.a = 2 pi u bounds |u| by gmax |a| / (2 pi); likewise for v and w.
  std::array<long double, 3> const spacing{ewald_two_pi / vector_length(cell.a), ewald_two_pi / vector_length(cell.b),
                                           ewald_two_pi / vector_length(cell.c)};
  ImageOffset limit{0, 0, 0};
  for (int d = 0; d < 3; ++d) {
    if (!walk_limit(gmax, spacing[d], layers_needed(gmax, spacing[d], extent, walk), limit[d])) {
      return {};
    }
  }
  std::vector<ReciprocalVector> vectors;
  for (std::int64_t u = -limit[0]; u <= limit[0]; ++u) {
    long double const lu = static_cast<long double>(u);
    for (std::int64_t v = -limit[1]; v <= limit[1]; ++v) {
      long double const lv = static_cast<long double>(v);
      for (std::int64_t w = -limit[2]; w <= limit[2]; ++w) {
        long double const lw = static_cast<long double>(w);
        Vec3 g;
        for (int d = 0; d < 3; ++d) {
          g[d] = (lu * g1[d] + lv * g2[d]) + lw * g3[d];
        }
        long double const len = vector_length(g);
        if (len < gmax && len > tol) {
          vectors.push_back({g[0], g[1], g[2], len * len});
        }
      }
    }
  }
  return vectors;
}

}  // namespace zel
