#include "core/guide/supercell_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/model/cancel_poll.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/fail.hpp"

namespace zel::guide_steps {

namespace {

long double edge_length(std::array<long double, 3> const& v) { return sqrtl(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

std::int64_t site_count(std::array<int, 3> const& r, int n_atom_config) {
  return static_cast<std::int64_t>(r[0]) * r[1] * r[2] * n_atom_config;
}

std::int64_t distance_to(std::int64_t count, int target) { return std::llabs(count - target); }

// Steps of the growth at most. Let m be the shortest length before the last
// step. Each axis was last grown when its length was the shortest, at most
// m, so r_i - 1 <= m / e_i, and an axis with e_i > m never grew. Every
// r_i e_i >= m, so the product of the repetitions, at most cells = target /
// n_atom_config before the last step, is at least the product of
// max(1, m / e_i): that bounds m, solved with the edges ascending. Each r_i is
// also at most cells, so 3 cells + 1 bounds the steps where a zero edge
// leaves the first bound undefined.
long double most_growth_steps(std::array<long double, 3> edges, int n_atom_config, int n_target_sites) {
  long double const cells = static_cast<long double>(n_target_sites) / static_cast<long double>(n_atom_config);
  std::sort(edges.begin(), edges.end());
  long double m = cells * edges[0];
  if (!(m < edges[1])) {
    m = sqrtl((cells * edges[0]) * edges[1]);
    if (!(m < edges[2])) m = cbrtl(((cells * edges[0]) * edges[1]) * edges[2]);
  }
  long double steps = 1.0L;
  for (long double const e : edges) {
    if (e <= m) steps += m / e;
  }
  return fminl(steps, 3.0L * cells + 1.0L);
}

void require_bounded_growth(zel::Lattice const& lattice, std::array<long double, 3> const& edges, int n_atom_config,
                            int n_target_sites) {
  long double const steps = most_growth_steps(edges, n_atom_config, n_target_sites);
  if (!(steps <= kMostSupercellExpansionSteps)) {
    zel::fail("compute_supercell_expansion: cannot grow the lattice ", zel::format_lattice_text(lattice),
              " to n_target_sites=", n_target_sites, " with ", n_atom_config, " sites per cell: up to ",
              static_cast<double>(steps), " steps, more than ", static_cast<double>(kMostSupercellExpansionSteps));
  }
}

}  // namespace

std::string format_supercell_expansion_line(int r_a, int r_b, int r_c, std::int64_t count) {
  return "SupercellExpansion = [" + std::to_string(r_a) + "," + std::to_string(r_b) + "," + std::to_string(r_c) +
         "]: ExpandedNAtomConfig= " + std::to_string(count);
}

SupercellExpansionResult compute_supercell_expansion(zel::Lattice const& lattice, int n_atom_config,
                                                     int n_target_sites) {
  zel::CancelPoll idle;
  return compute_supercell_expansion(lattice, n_atom_config, n_target_sites, idle);
}

SupercellExpansionResult compute_supercell_expansion(zel::Lattice const& lattice, int n_atom_config, int n_target_sites,
                                                     zel::CancelPoll& poll) {
  SupercellExpansionResult result;
  if (n_atom_config > n_target_sites) {
    result.expanded_n_atom_config = n_atom_config;
    result.log.push_back("NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]");
    return result;
  }
  // Without sites in the cell the count never passes the target.
  if (n_atom_config <= 0) {
    zel::fail("compute_supercell_expansion: n_atom_config must be positive (got ", n_atom_config, ")");
  }

  std::array<long double, 3> const edges{edge_length(lattice.a), edge_length(lattice.b), edge_length(lattice.c)};
  require_bounded_growth(lattice, edges, n_atom_config, n_target_sites);
  std::array<int, 3> previous{1, 1, 1};
  std::int64_t previous_count = n_atom_config;
  result.log.push_back(format_supercell_expansion_line(1, 1, 1, previous_count));

  std::array<int, 3> current = previous;
  std::int64_t current_count = previous_count;
  while (true) {
    poll.check();
    long double const l_a = current[0] * edges[0];
    long double const l_b = current[1] * edges[1];
    long double const l_c = current[2] * edges[2];
    // Ties go to the earlier axis.
    int axis = l_a <= l_b ? 0 : 1;
    long double const taken = axis == 0 ? l_a : l_b;
    if (taken > l_c) axis = 2;
    current[axis] += 1;
    current_count = site_count(current, n_atom_config);
    result.log.push_back(format_supercell_expansion_line(current[0], current[1], current[2], current_count));
    if (current_count > n_target_sites) break;
    previous = current;
    previous_count = current_count;
  }

  bool const take_current = distance_to(current_count, n_target_sites) < distance_to(previous_count, n_target_sites);
  std::size_t const marked = take_current ? result.log.size() - 1 : result.log.size() - 2;
  result.log[marked] += " *";
  result.expansion = take_current ? current : previous;
  std::int64_t const chosen_count = take_current ? current_count : previous_count;
  if (chosen_count > std::numeric_limits<int>::max()) {
    zel::fail("compute_supercell_expansion: expanded site count ", chosen_count, " exceeds the 32-bit range");
  }
  result.expanded_n_atom_config = static_cast<int>(chosen_count);
  result.log.push_back("ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [" +
                       std::to_string(result.expansion[0]) + "," + std::to_string(result.expansion[1]) + "," +
                       std::to_string(result.expansion[2]) + "]");
  return result;
}

}  // namespace zel::guide_steps
