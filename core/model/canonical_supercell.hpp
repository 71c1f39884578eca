// The canonical supercell of a ready model with one site pool per recipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/records.hpp"

namespace zel::solve_steps {

struct CanonicalStructureWithPools {
  StructureModel structure;                         // the expanded supercell, species on the first pool sites
  std::vector<std::vector<std::uint64_t>> pools;    // per recipe: ascending indices of sites with its from label
};

// Sites of the expanded supercell, na*nb*nc*(number of atoms): 0 when a factor
// is 0 or less; a product beyond 64 bits raises std::length_error, so nothing
// is sized from a wrapped count.
std::size_t count_supercell_sites(ReadyModel const& ready);

// The model's lattice vectors scaled by their expansion factors.
Lattice expanded_lattice(ReadyModel const& ready);

// Calls visit(atom, fx, fy, fz) for every site of the expanded supercell in
// canonical order (i, then j, then k, then the atoms), with the fractional
// supercell coordinates ((x + i) / na, (y + j) / nb, (z + k) / nc). Visits
// nothing when a factor is 0 or less.
template <typename Visit>
void for_each_supercell_site(ReadyModel const& ready, Visit&& visit) {
  int const na = ready.supercell_expansion[0];
  int const nb = ready.supercell_expansion[1];
  int const nc = ready.supercell_expansion[2];
  long double const da = static_cast<long double>(na);
  long double const db = static_cast<long double>(nb);
  long double const dc = static_cast<long double>(nc);
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) {
      for (int k = 0; k < nc; ++k) {
        for (ReadyAtom const& atom : ready.atoms) {
          visit(atom, (atom.x + static_cast<long double>(i)) / da, (atom.y + static_cast<long double>(j)) / db,
                (atom.z + static_cast<long double>(k)) / dc);
        }
      }
    }
  }
}

CanonicalStructureWithPools materialize_canonical_structure_with_pools(ReadyModel const& ready);
StructureModel materialize_canonical_structure(ReadyModel const& ready);

}  // namespace zel::solve_steps
