/*
 * Copies atoms one for one, in order, between a ready model and a structure, keeping kind, charge
 * and fractional coordinates. The title and output prefix are carried across in both directions.
 * Species counts, recipes and chop level are not copied; the ready view keeps the record defaults
 * for them.
 */
#include "core/model/ready_structure.hpp"

namespace zel::solve_steps {

StructureModel structure_from_ready(ReadyModel const& ready) {
  StructureModel structure;
  structure.title = ready.output_prefix;
  structure.lattice = ready.lattice;
  structure.fractional_coordinates = true;
  structure.sites.reserve(ready.atoms.size());
  for (ReadyAtom const& atom : ready.atoms) {
    structure.sites.push_back(Site{atom.kind, atom.x, atom.y, atom.z, atom.oxidation});
  }
  return structure;
}

ReadyModel ready_view_from_structure(StructureModel const& structure, int rg_find_factor) {
  ReadyModel ready;
  ready.lattice = structure.lattice;
  ready.atoms.reserve(structure.sites.size());
  for (Site const& site : structure.sites) {
    ready.atoms.push_back(ReadyAtom{site.kind, site.oxidation, site.x, site.y, site.z});
  }
  // The structure's cell itself serves as the primitive cell, so nothing is repeated.
  ready.supercell_expansion = {1, 1, 1};
  ready.rg_find_factor = rg_find_factor;
  ready.output_prefix = structure.title;
  return ready;
}

}  // namespace zel::solve_steps
