// Seeded Monte Carlo that adds sites of given kinds to a structure at points
// of a fractional mesh, under distance windows towards neighbouring kinds,
// keeping the trial of lowest Ewald energy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model/add_sites_spec_records.hpp"
#include "core/model/records.hpp"

namespace zel::solve_steps {

struct AddSitesMonteCarloOptions {
  std::uint32_t random_seed = 0;  // seed of the generator
  int rg_find_factor = 1;         // for the energy evaluation
  long double chop_level = 8.0L;
  // Asked about every tenth of a second of work; true fails with "add-sites
  // Monte Carlo cancelled", and its own errors pass through. Empty: never.
  std::function<bool()> cancel;
};

struct AddSitesMonteCarloResult {
  bool success = false;            // some trial placed every site (true on the early return)
  StructureModel best_structure;   // input sites (some recharged), then the added sites in placement order
  long double best_energy = 0.0L;  // Ewald total of best_structure, eV; 1e18 when no trial succeeded
  int accepted_trials = 0;         // trials that placed every site
  int attempted_trials = 0;
  std::vector<std::string> log;  // progress lines and the failure line
};

// Whether a call runs any trial: not without added kinds or with
// n_monte_carlo 0, when the input comes back unpriced and unchecked.
bool add_sites_monte_carlo_runs_trials(AddSitesMonteCarloSpec const& spec);

// Positions of the structure are read as fractional whatever its flag says.
// Fails with "AddMeshes values must be in (0, 1]" before any trial.
AddSitesMonteCarloResult run_add_sites_monte_carlo(StructureModel const& structure, AddSitesMonteCarloSpec const& spec,
                                                   AddSitesMonteCarloOptions const& options);

// Smallest Cartesian distance (angstrom) between fractional point p and the
// 27 images q + (i, j, k), i, j, k in {-1, 0, 1}.
// Exported for the tests only.
long double min_image_distance(Lattice const& lattice, std::array<long double, 3> const& p,
                               std::array<long double, 3> const& q);

// Points (i m_a, j m_b, k m_c), i outermost, max(1, floor(1/m + 1e-12)) per axis.
// Exported for the tests only.
std::vector<std::array<long double, 3>> build_add_mesh_points(AddSitesMonteCarloSpec const& spec);

}  // namespace zel::solve_steps
