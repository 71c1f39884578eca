// Plain records of the crystal model shared by every stage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

// Three cell vectors as rows, Cartesian components in angstrom.
struct Lattice {
  std::array<long double, 3> a{0.0L, 0.0L, 0.0L};
  std::array<long double, 3> b{0.0L, 0.0L, 0.0L};
  std::array<long double, 3> c{0.0L, 0.0L, 0.0L};
};

// One site of a structure; fractional or Cartesian per the owning structure.
struct Site {
  std::string kind;  // species or pool label
  long double x = 0.0L;
  long double y = 0.0L;
  long double z = 0.0L;
  long double oxidation = 0.0L;  // charge in e
};

struct StructureModel {
  std::string title;
  Lattice lattice;                     // already scaled for a supercell
  std::vector<Site> sites;             // site indices are positions here
  bool fractional_coordinates = true;  // false: Cartesian angstrom
};

// One atom of a ready model's primitive cell (charge before coordinates).
struct ReadyAtom {
  std::string kind;
  long double oxidation = 0.0L;  // charge in e
  long double x = 0.0L;          // fractional coordinates of the primitive cell
  long double y = 0.0L;
  long double z = 0.0L;
};

// A {kind, count} pair; one type serves every such list of the system.
struct CompositionEntry {
  std::string kind;
  int count = 0;
};

struct ReadyRecipeModification {
  std::string to;                // "vac" is a vacancy: counted, never written onto a site
  long double oxidation = 0.0L;  // charge of the placed sites in e
  int count = 0;                 // pool sites that take this species
};

struct ReadyRecipe {
  std::string from;                                    // label whose supercell sites form the pool
  long double oxidation = 0.0L;                        // charge of the from label in e
  int random_pickup = 0;                               // pool positions over which candidates are counted
  int random_pickup_trial = 0;                         // carried from the recipe allocation
  std::vector<ReadyRecipeModification> modifications;  // in recipe order
};

struct ReadyModel {
  Lattice lattice;               // primitive cell
  std::vector<ReadyAtom> atoms;  // primitive atoms in fixed order
  std::vector<CompositionEntry> poscar_species_counts;
  std::array<int, 3> supercell_expansion{1, 1, 1};  // na, nb, nc
  int rg_find_factor = 1;                           // Ewald image-search multiplier
  long double chop_level = 8.0L;                    // decimal exponent of the smallest accepted distance
  std::string output_prefix;
  std::vector<ReadyRecipe> recipes;
};

}  // namespace zel
