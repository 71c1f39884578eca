/*
 * Computes a cell's signed volume, refuses a cell whose volume is zero or not finite, and turns
 * Cartesian site positions into fractions of the lattice.
 */
#include "core/model/cell_coordinates.hpp"

#include <cmath>

#include "core/model/ewald_geometry.hpp"
#include "core/model/fail.hpp"

namespace zel {

long double cell_volume(Lattice const& cell) {
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  return ((a[0] * (c[2] * b[1] - c[1] * b[2])) - (c[2] * b[0] - c[0] * b[2]) * a[1]) +
         (b[0] * c[1] - c[0] * b[1]) * a[2];
}

long double require_cell_volume(Lattice const& cell, std::string const& before, std::string const& after) {
  long double const volume = cell_volume(cell);
  // A negative volume passes here; only zero, NaN and infinity are refused.
  if (volume == 0.0L || !std::isfinite(volume)) {
    fail(before, "lattice ", format_lattice_text(cell), " has zero or non-finite volume (", volume, ")", after);
  }
  return volume;
}

StructureModel with_fractional_sites(StructureModel structure) {
  if (structure.fractional_coordinates) return structure;
  Lattice const& l = structure.lattice;
  long double const volume = cell_volume(l);
  // Each cross product divided by the volume is the reciprocal vector of one axis. For example, in
  // a cube of edge 2 with r=(1,0,0), b x c = (4,0,0) and V=8, so f_a = 4/8 = 0.5.
  Vec3 const normals[3] = {cross_product(l.b, l.c), cross_product(l.c, l.a), cross_product(l.a, l.b)};
  for (Site& site : structure.sites) {
    Vec3 const r{site.x, site.y, site.z};
    Vec3 f{};
    for (int i = 0; i < 3; ++i) f[i] = (r[0] * normals[i][0] + r[1] * normals[i][1] + r[2] * normals[i][2]) / volume;
    site.x = f[0];
    site.y = f[1];
    site.z = f[2];
  }
  structure.fractional_coordinates = true;
  return structure;
}

}  // namespace zel
