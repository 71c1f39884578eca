#include "core/model/cell_coordinates.hpp"

#include "core/model/ewald_geometry.hpp"

namespace zel {

long double cell_volume(Lattice const& cell) {
  Vec3 const bc = cross_product(cell.b, cell.c);
  return cell.a[0] * bc[0] + cell.a[1] * bc[1] + cell.a[2] * bc[2];
}

StructureModel with_fractional_sites(StructureModel structure) {
  if (structure.fractional_coordinates) return structure;
  Lattice const& l = structure.lattice;
  long double const volume = cell_volume(l);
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
