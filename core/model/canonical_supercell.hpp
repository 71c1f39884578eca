// The canonical supercell of a ready model with one site pool per recipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/records.hpp"

namespace zel::solve_steps {

struct CanonicalStructureWithPools {
  StructureModel structure;                       // the expanded supercell, species on the first pool sites
  std::vector<std::vector<std::uint64_t>> pools;  // per recipe: ascending indices of sites with its from label
};

// Sites of the expanded supercell, na*nb*nc*(number of atoms): 0 when a factor
// is 0 or less; a product beyond 64 bits raises std::length_error, so nothing
// is sized from a wrapped count; sites that cannot fit in memory, with
// their kinds, raise zel::MemoryLimitError.
std::size_t count_supercell_sites(ReadyModel const& ready);

// The model's lattice vectors scaled by their expansion factors.
Lattice expanded_lattice(ReadyModel const& ready);

// Calls visit(atom, i, j, k) for every site of the expanded supercell in
// canonical order: cell offsets i, then j, then k, then the atoms. Visits
// nothing when a factor is 0 or less.
template <typename Visit>
void for_each_supercell_site(ReadyModel const& ready, Visit&& visit) {
  int const na = ready.supercell_expansion[0];
  int const nb = ready.supercell_expansion[1];
  int const nc = ready.supercell_expansion[2];
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) {
      for (int k = 0; k < nc; ++k) {
        for (ReadyAtom const& atom : ready.atoms) {
          visit(atom, i, j, k);
        }
      }
    }
  }
}

// Fractional supercell coordinate (x + i) / n of primitive coordinate x in
// cell offset i of n. Best computed where the value is stored: a quotient
// held across a label copy is spilled and reloaded as 80 bits.
inline long double supercell_fraction(long double x, int i, int n) {
  return (x + static_cast<long double>(i)) / static_cast<long double>(n);
}

CanonicalStructureWithPools materialize_canonical_structure_with_pools(ReadyModel const& ready);
StructureModel materialize_canonical_structure(ReadyModel const& ready);

}  // namespace zel::solve_steps
