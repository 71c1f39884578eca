/*
 * Builds the canonical supercell of a ready model: the lattice scaled by its expansion factors,
 * every site in canonical order, and per recipe a pool of the indices of sites bearing its source
 * label. Counting the sites first refuses an overflowing or oversized list before anything is
 * reserved. The first sites of each pool are then relabelled with the recipe's non-vacancy targets
 * in order.
 */
#include "core/model/canonical_supercell.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/model/memory_limit.hpp"

namespace zel::solve_steps {
namespace {

std::array<long double, 3> scaled(std::array<long double, 3> const& v, int factor) {
  long double const s = static_cast<long double>(factor);
  return {s * v[0], s * v[1], s * v[2]};
}

}  // namespace

Lattice expanded_lattice(ReadyModel const& ready) {
  Lattice lattice;
  lattice.a = scaled(ready.lattice.a, ready.supercell_expansion[0]);
  lattice.b = scaled(ready.lattice.b, ready.supercell_expansion[1]);
  lattice.c = scaled(ready.lattice.c, ready.supercell_expansion[2]);
  return lattice;
}

std::size_t count_supercell_sites(ReadyModel const& ready) {
  auto const& n = ready.supercell_expansion;
  // A factor of 0 or less, or an empty atom list, gives an empty supercell, so nothing is reserved
  // or visited.
  if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0 || ready.atoms.empty()) {
    return 0;
  }
  std::uint64_t count = ready.atoms.size();
  for (int factor : n) {
    // Multiplying one factor at a time in 64 bits throws at the step that would wrap. For example,
    // 10^7 atoms times 10^6 times 10^7 throws instead of sizing a list from a wrapped count.
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(factor), &count)) {
      throw std::length_error("supercell site count exceeds the largest possible list");
    }
  }
  // The longest kind feeds the memory estimate, since each site holds its own kind string.
  std::size_t longest = 0;
  for (ReadyAtom const& atom : ready.atoms) longest = std::max(longest, atom.kind.size());
  require_memory(site_list_bytes(static_cast<long double>(count), longest),
                 "supercell_expansion=(" + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " +
                     std::to_string(n[2]) + ") with " + std::to_string(ready.atoms.size()) + " atoms (" +
                     std::to_string(count) + " sites)");
  return static_cast<std::size_t>(count);
}

CanonicalStructureWithPools materialize_canonical_structure_with_pools(ReadyModel const& ready) {
  CanonicalStructureWithPools result;
  StructureModel& structure = result.structure;
  structure.title = ready.output_prefix + "::canonical";
  structure.fractional_coordinates = true;

  structure.lattice = expanded_lattice(ready);

  std::size_t const n_sites = count_supercell_sites(ready);
  if (n_sites > 0) {
    structure.sites.reserve(n_sites);
    auto const& n = ready.supercell_expansion;
    for_each_supercell_site(ready, [&](ReadyAtom const& atom, int i, int j, int k) {
      structure.sites.push_back(Site{atom.kind, supercell_fraction(atom.x, i, n[0]),
                                     supercell_fraction(atom.y, j, n[1]), supercell_fraction(atom.z, k, n[2]),
                                     atom.oxidation});
    });
  }

  // Built before any placement so that it holds the primitive labels.
  std::unordered_map<std::string, std::vector<std::uint64_t>> sites_by_label;
  // Indices are pushed in ascending order, which makes every pool ascending.
  for (std::size_t index = 0; index < structure.sites.size(); ++index) {
    sites_by_label[structure.sites[index].kind].push_back(index);
  }

  result.pools.resize(ready.recipes.size());
  for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
    ReadyRecipe const& recipe = ready.recipes[r];
    auto const found = sites_by_label.find(recipe.from);
    // A recipe whose source label names no site keeps an empty pool, so pools stay aligned with
    // recipe indices.
    if (found == sites_by_label.end()) {
      continue;
    }
    std::vector<std::uint64_t>& pool = result.pools[r];
    pool = found->second;
    // Vacancies take pool positions only in the candidate counts, never here.
    std::size_t position = 0;
    for (ReadyRecipeModification const& modification : recipe.modifications) {
      // A skipped target leaves the position unchanged. For example, in a pool of 4 with targets
      // A:2, vac:1, B:1, sites 0 and 1 become A, site 2 becomes B, and site 3 keeps its source
      // label.
      if (modification.count <= 0 || modification.to == "vac") {
        continue;
      }
      // Placement stops at the pool's end, so counts that sum past the pool size leave the surplus
      // unplaced without error.
      for (int placed = 0; placed < modification.count && position < pool.size(); ++placed, ++position) {
        Site& site = structure.sites[pool[position]];
        site.kind = modification.to;
        site.oxidation = modification.oxidation;
      }
    }
  }
  return result;
}

StructureModel materialize_canonical_structure(ReadyModel const& ready) {
  return materialize_canonical_structure_with_pools(ready).structure;
}

}  // namespace zel::solve_steps
