// Settings of the add-sites Monte Carlo as its reader fills them and the
// Monte Carlo takes them.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace zel::adapter {

// One neighbour rule of an added kind.
struct NeighborKindSpec {
  std::string kind;               // the neighbouring kind the rule is about
  long double doxidation = 0.0L;  // charge change in e given to that neighbour
  long double dist_min = 0.0L;    // lower distance bound in angstrom
  long double dist_max = 0.0L;    // upper distance bound in angstrom
};

// One kind of sites to add.
struct AddedKindSpec {
  std::string kind;
  int n_added = 0;                               // sites of this kind to add
  long double oxidation = 0.0L;                  // charge of each added site in e
  std::vector<NeighborKindSpec> neighbor_kinds;  // in the order written
};

}  // namespace zel::adapter

namespace zel::solve_steps {

struct AddSitesMonteCarloSpec {
  std::array<long double, 3> add_meshes{0.0L, 0.0L, 0.0L};  // mesh steps along a, b, c
  long double min_distance_between_added_sites = 0.0L;      // angstrom
  int n_monte_carlo = 0;                                    // trials
  int monte_carlo_monitor_index = 0;
  std::vector<adapter::AddedKindSpec> added_kinds;  // in file order
};

}  // namespace zel::solve_steps
