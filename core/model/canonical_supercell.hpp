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

CanonicalStructureWithPools materialize_canonical_structure_with_pools(ReadyModel const& ready);
StructureModel materialize_canonical_structure(ReadyModel const& ready);

}  // namespace zel::solve_steps
