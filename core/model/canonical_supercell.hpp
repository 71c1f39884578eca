// The canonical supercell of a ready model with one site pool per recipe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/records.hpp"

namespace zel::solve_steps {

struct CanonicalStructureWithPools {
  StructureModel structure;                         // the expanded supercell, species on the first pool sites
  std::vector<std::vector<std::uint64_t>> pools;    // per recipe: ascending indices of sites with its from label
};

CanonicalStructureWithPools materialize_canonical_structure_with_pools(ReadyModel const& ready);
StructureModel materialize_canonical_structure(ReadyModel const& ready);

}  // namespace zel::solve_steps
