/*
 * Tests the add-sites Monte Carlo step: the fractional mesh of candidate points, minimum-image
 * distances, and run_add_sites_monte_carlo, which puts each added kind on mesh points that meet
 * its distance windows and charge rules and reports the lowest energy it found. Small helpers
 * build a cubic cell, a four-site oxide and a spec, and full_energy recomputes an energy apart
 * from the run so that results can be checked exactly. A reference copy of the seeded shuffle pins
 * down which mesh point a given seed picks. Further cases cover early returns, infeasible inputs,
 * the conflict retry limit, monitor logging and cancellation.
 */
#include "core/solve/add_sites_monte_carlo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/ready_structure.hpp"
#include "tests/cpp/long_double_near.hpp"

namespace zel::solve_steps {
namespace {

using test_compare::near_ld;
using adapter::AddedKindSpec;
using adapter::NeighborKindSpec;

using Point3 = std::array<long double, 3>;

// A rule's upper distance far past any distance in these 4 to 6 angstrom cells, so the window
// never excludes a site by its upper edge.
constexpr long double kNoUpperBound = 20000.0L;

Point3 at(Site const& site) { return {site.x, site.y, site.z}; }

// Builds a cube of edge a with its lattice vectors along the axes; the tests give site coordinates
// as fractions of that edge.
StructureModel cubic(long double a, std::vector<Site> sites) {
  StructureModel structure;
  structure.title = "cell";
  structure.lattice.a = {a, 0.0L, 0.0L};
  structure.lattice.b = {0.0L, a, 0.0L};
  structure.lattice.c = {0.0L, 0.0L, a};
  structure.sites = std::move(sites);
  return structure;
}

// Mg at the origin and three O on the cell edges, 6 angstrom cube.
StructureModel edge_oxide() {
  return cubic(6.0L, {{"Mg", 0.0L, 0.0L, 0.0L, 2.0L},
                      {"O", 0.5L, 0.0L, 0.0L, -2.0L},
                      {"O", 0.0L, 0.5L, 0.0L, -2.0L},
                      {"O", 0.0L, 0.0L, 0.5L, -2.0L}});
}

// Uses one mesh step on all three axes.
AddSitesMonteCarloSpec spec_of(long double mesh, long double min_between, int trials, int monitor,
                               std::vector<AddedKindSpec> kinds) {
  AddSitesMonteCarloSpec spec;
  spec.add_meshes = {mesh, mesh, mesh};
  spec.min_distance_between_added_sites = min_between;
  spec.n_monte_carlo = trials;
  spec.monte_carlo_monitor_index = monitor;
  spec.added_kinds = std::move(kinds);
  return spec;
}

// Recomputes the energy outside the run, so best_energy can be compared with it exactly rather
// than within a tolerance.
long double full_energy(StructureModel const& structure) {
  return evaluate_ready_energy(ready_view_from_structure(structure, 1), 1, 8.0L).total;
}

TEST(AddSitesMonteCarlo, MeshPointsAndTheirErrors) {
  // Each axis holds the steps 0, m, 2m, ... below 1, and the points are their product: a step of
  // 0.3 gives 0, 0.3 and 0.6 on each axis, so 27 points ending at (0.6, 0.6, 0.6); steps of 0.7
  // and 0.9 each give only 0, so 0.7, 0.9, 0.25 gives 1 x 1 x 4 = 4 points.
  struct Case {
    std::array<long double, 3> meshes;
    std::size_t points;
    Point3 last;
  } const cases[] = {
      {{0.5L, 0.5L, 0.5L}, 8, {0.5L, 0.5L, 0.5L}},
      {{1.0L, 1.0L, 1.0L}, 1, {0.0L, 0.0L, 0.0L}},
      {{0.3L, 0.3L, 0.3L}, 27, {0.6L, 0.6L, 0.6L}},
      {{1.0L, 0.5L, 0.3L}, 6, {0.0L, 0.5L, 0.6L}},
      {{0.7L, 0.9L, 0.25L}, 4, {0.0L, 0.0L, 0.75L}},
  };
  for (Case const& c : cases) {
    AddSitesMonteCarloSpec spec;
    spec.add_meshes = c.meshes;
    std::vector<Point3> const points = build_add_mesh_points(spec);
    ASSERT_EQ(points.size(), c.points);
    EXPECT_EQ(points.front(), (Point3{0.0L, 0.0L, 0.0L}));
    EXPECT_EQ(points.back(), c.last);
  }
  AddSitesMonteCarloSpec spec;
  spec.add_meshes = {0.5L, 0.5L, 0.5L};
  std::vector<Point3> const eight = build_add_mesh_points(spec);
  EXPECT_EQ(eight[1], (Point3{0.0L, 0.0L, 0.5L}));  // the c index runs fastest
  // With two values per axis, index 4 is the first point whose a value has advanced, after the
  // four (b, c) pairs.
  EXPECT_EQ(eight[4], (Point3{0.5L, 0.0L, 0.0L}));

  // Zero, a value above 1, a negative step and NaN are all refused with the same message.
  for (long double bad : {0.0L, 1.5L, -0.25L, std::numeric_limits<long double>::quiet_NaN()}) {
    spec.add_meshes = {0.5L, bad, 0.5L};
    try {
      build_add_mesh_points(spec);
      ADD_FAILURE() << "accepted " << static_cast<double>(bad);
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "AddMeshes values must be in (0, 1]");
    }
  }
  spec.add_meshes = {1e-4L, 1e-4L, 1e-4L};
  EXPECT_THROW(build_add_mesh_points(spec), std::runtime_error);  // 10^12 points
}

TEST(AddSitesMonteCarlo, MinImageDistanceLooksAcrossTheCellFaces) {
  StructureModel const cell = cubic(4.0L, {});
  // 0.1 of the cell apart through the face; the plain difference is 0.9. The
  // decimal inputs round in the last bits: 1e-17 is some hundred long double
  // spacings at 0.4, a fraction of one double spacing.
  EXPECT_PRED_FORMAT3(near_ld, min_image_distance(cell.lattice, {0.05L, 0.0L, 0.0L}, {0.95L, 0.0L, 0.0L}), 0.4L, 1e-17L);
  // Both x and y wrap from 0.8 apart to 0.2, which is 0.8 angstrom each on the 4 angstrom edge, so
  // the distance is 0.8 times the square root of 2, about 1.131.
  EXPECT_PRED_FORMAT3(near_ld, min_image_distance(cell.lattice, {0.9L, 0.9L, 0.5L}, {0.1L, 0.1L, 0.5L}),
                               sqrtl(0.8L * 0.8L * 2.0L), 1e-17L);
  EXPECT_EQ(min_image_distance(cell.lattice, {0.25L, 0.5L, 0.0L}, {0.25L, 0.5L, 0.0L}), 0.0L);
}

// With zero trials or no added kinds the run returns success straight away, with zero energy, no
// log and the input sites, even for mesh steps of 0 or 1.5 that are otherwise refused.
TEST(AddSitesMonteCarlo, EarlyReturnSkipsTheMeshCheck) {
  StructureModel const input = edge_oxide();
  AddedKindSpec const li{"Li", 1, 1.0L, {}};
  for (AddSitesMonteCarloSpec const& spec : {spec_of(0.0L, 0.0L, 0, 1, {li}), spec_of(1.5L, 0.0L, 5, 1, {})}) {
    AddSitesMonteCarloResult const result = run_add_sites_monte_carlo(input, spec, {});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.best_energy, 0.0L);
    EXPECT_EQ(result.attempted_trials, 0);
    EXPECT_EQ(result.accepted_trials, 0);
    EXPECT_TRUE(result.log.empty());
    EXPECT_EQ(result.best_structure.sites.size(), input.sites.size());
  }
  // Once there are both trials and a kind to add, the same 1.5 step throws.
  EXPECT_THROW(run_add_sites_monte_carlo(input, spec_of(1.5L, 0.0L, 5, 1, {li}), {}), std::runtime_error);
}

// Two Li, each 1.4 to 2.0 angstrom from some O, at least 2.5 apart.
AddSitesMonteCarloSpec two_lithium(int trials, int monitor) {
  // A 0.25 step on the 6 angstrom cube spaces mesh points 1.5 angstrom apart, so a point such as
  // (0.25, 0, 0) lies 1.5 from the O at (0.5, 0, 0) and meets the 1.4 to 2.0 window; the rule's
  // zero charge change leaves every oxidation as it was.
  return spec_of(0.25L, 2.5L, trials, monitor, {{"Li", 2, 1.0L, {{"O", 0.0L, 1.4L, 2.0L}}}});
}

TEST(AddSitesMonteCarlo, PlacedSitesKeepTheirWindowsAndTheBestEnergyIsItsEwaldTotal) {
  StructureModel const input = edge_oxide();
  AddSitesMonteCarloOptions options;
  options.random_seed = 7;
  AddSitesMonteCarloResult const result = run_add_sites_monte_carlo(input, two_lithium(5, 2), options);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.attempted_trials, 5);
  EXPECT_EQ(result.accepted_trials, 5);
  StructureModel const& best = result.best_structure;
  ASSERT_EQ(best.sites.size(), input.sites.size() + 2);
  for (std::size_t s = 0; s < input.sites.size(); ++s) {
    EXPECT_EQ(best.sites[s].kind, input.sites[s].kind);
    EXPECT_EQ(best.sites[s].oxidation, input.sites[s].oxidation);  // the rule changes no charge
  }
  for (std::size_t s = input.sites.size(); s < best.sites.size(); ++s) {
    Site const& li = best.sites[s];
    EXPECT_EQ(li.kind, "Li");
    EXPECT_EQ(li.oxidation, 1.0L);
    // Every coordinate of an added site must be a whole multiple of the 0.25 step.
    for (long double u : {li.x, li.y, li.z}) EXPECT_EQ(u * 4.0L, floorl(u * 4.0L)) << "off the mesh";
    bool window = false;
    // Sites 1 to 3 are the three O of edge_oxide; at least one must lie inside the window.
    for (std::size_t o = 1; o < 4; ++o) {
      long double const d = min_image_distance(best.lattice, at(li), at(best.sites[o]));
      window = window || (d >= 1.4L && d <= 2.0L);
    }
    EXPECT_TRUE(window);
  }
  EXPECT_GE(min_image_distance(best.lattice, at(best.sites[4]), at(best.sites[5])), 2.5L);
  // The reported best must be exactly the Ewald total of the returned structure, not merely close
  // to it.
  EXPECT_EQ(result.best_energy, full_energy(best));

  // With monitor index 2 over five trials, lines appear after trials 1, 2 and 4; each starts with
  // the trial number and accepted count, then gives the best energy so far.
  std::vector<std::string> const prefixes{"trial=1 accepted=1 best_energy=", "trial=2 accepted=2 best_energy=",
                                          "trial=4 accepted=4 best_energy="};
  ASSERT_EQ(result.log.size(), prefixes.size());
  for (std::size_t l = 0; l < prefixes.size(); ++l) EXPECT_EQ(result.log[l].rfind(prefixes[l], 0), 0u);
  std::ostringstream last;
  last << static_cast<double>(result.best_energy);
  // A four-trial run with the same seed follows the same draws, so its best energy, printed as a
  // double, must be what the five-trial run logged at trial 4.
  AddSitesMonteCarloResult const four = run_add_sites_monte_carlo(input, two_lithium(4, 2), options);
  std::ostringstream four_best;
  four_best << static_cast<double>(four.best_energy);
  EXPECT_EQ(result.log[2], prefixes[2] + four_best.str());
}

// One Li on the 64-point mesh with no rules: a seed must reproduce its placement and energy
// exactly, and twelve seeds must spread over more than six points.
TEST(AddSitesMonteCarlo, EqualSeedsRepeatAndOtherSeedsWander) {
  StructureModel const input = edge_oxide();
  AddSitesMonteCarloSpec const spec = spec_of(0.25L, 0.0L, 1, 0, {{"Li", 1, 1.0L, {}}});
  std::set<std::vector<long double>> placements;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    AddSitesMonteCarloOptions options;
    options.random_seed = seed;
    AddSitesMonteCarloResult const a = run_add_sites_monte_carlo(input, spec, options);
    AddSitesMonteCarloResult const b = run_add_sites_monte_carlo(input, spec, options);
    ASSERT_TRUE(a.success);
    Site const& li = a.best_structure.sites.back();
    EXPECT_EQ(li.x, b.best_structure.sites.back().x);
    EXPECT_EQ(li.y, b.best_structure.sites.back().y);
    EXPECT_EQ(li.z, b.best_structure.sites.back().z);
    EXPECT_EQ(a.best_energy, b.best_energy);
    placements.insert({li.x, li.y, li.z});
  }
  EXPECT_GT(placements.size(), 6u) << "the seed must move the first point of the shuffled mesh";
}

// The mesh order as the seeded runs must permute it, written out from the
// drawing rules: outputs at or above (r + 1) * floor((2^32 - 1) / (r + 1))
// are drawn again; two positions per draw while n * n fits 32 bits.
std::uint32_t reference_draw(std::mt19937& generator, std::uint64_t r) {
  std::uint64_t const scaling = 0xffffffffull / (r + 1);
  std::uint64_t u = generator();
  while (u >= (r + 1) * scaling) u = generator();
  return static_cast<std::uint32_t>(u / scaling);
}

// Walks positions 1 to n-1, swapping each with a position no later than itself; when n*n fits 32
// bits, one draw in [0, (k+1)(k+2)-1] serves positions k and k+1 through its quotient and
// remainder by k+2. For n = 8, position 1 is swapped alone so the pairs (2,3), (4,5), (6,7) end
// exactly at n-1; for n = 3 a single draw in [0, 5] covers (1,2).
void reference_shuffle(std::vector<std::size_t>& order, std::mt19937& generator) {
  std::uint64_t const n = order.size();
  if (0xffffffffull / n >= n) {
    std::uint64_t k = 1;
    if (n % 2 == 0) {
      std::swap(order[1], order[reference_draw(generator, 1)]);
      k = 2;
    }
    for (; k < n; k += 2) {
      std::uint64_t const x = reference_draw(generator, (k + 1) * (k + 2) - 1);
      std::swap(order[k], order[x / (k + 2)]);
      std::swap(order[k + 1], order[x % (k + 2)]);
    }
  } else {
    for (std::uint64_t k = 1; k < n; ++k) std::swap(order[k], order[reference_draw(generator, k)]);
  }
}

// Without rules or a minimum distance the first point of the order is taken;
// the order was shuffled once for the trial and once for the scan.
TEST(AddSitesMonteCarlo, SiteGoesToTheFirstPointOfTheTwiceShuffledOrder) {
  // 8 and 3 points: two positions per draw; 125000 points: one.
  std::array<long double, 3> const meshes[] = {{0.5L, 0.5L, 0.5L}, {1.0L, 1.0L, 0.3L}, {0.02L, 0.02L, 0.02L}};
  // The run must place the Li at mesh[order[0]] for every mesh size and seed, including a seed
  // above 2^31.
  StructureModel const input = edge_oxide();
  for (std::array<long double, 3> const& steps : meshes) {
    AddSitesMonteCarloSpec spec = spec_of(0.5L, 0.0L, 1, 0, {{"Li", 1, 1.0L, {}}});
    spec.add_meshes = steps;
    std::vector<Point3> const mesh = build_add_mesh_points(spec);
    for (std::uint32_t seed : {0u, 7u, 4000000000u}) {
      std::mt19937 generator(seed);
      std::vector<std::size_t> order(mesh.size());
      for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
      reference_shuffle(order, generator);
      reference_shuffle(order, generator);
      AddSitesMonteCarloOptions options;
      options.random_seed = seed;
      Site const li = run_add_sites_monte_carlo(input, spec, options).best_structure.sites.back();
      EXPECT_EQ(at(li), mesh[order[0]]) << mesh.size() << " points, seed " << seed;
    }
  }
}

// One O and one Mg; each H changes the charge of its nearest O, of that O's
// nearest Mg (its partner) and of its own nearest Mg.
TEST(AddSitesMonteCarlo, ChargeChangesReachNeighboursAndPartners) {
  // O at the corner and Mg at the centre of a 5 angstrom cube, each the other's nearest; each H
  // shifts O by -0.5 and Mg by +0.25 twice, so two H give O -2 - 1.0 = -3.0 and Mg 2 + 1.0 = 3.0.
  StructureModel const input = cubic(5.0L, {{"O", 0.0L, 0.0L, 0.0L, -2.0L}, {"Mg", 0.5L, 0.5L, 0.5L, 2.0L}});
  std::vector<NeighborKindSpec> const rules{{"O", -0.5L, 0.0L, kNoUpperBound}, {"Mg", 0.25L, 0.0L, kNoUpperBound}};
  struct Case {
    int n_added;
    long double oxygen, magnesium;
  } const cases[] = {{1, -2.5L, 2.5L}, {2, -3.0L, 3.0L}, {3, -3.5L, 3.5L}};
  for (Case const& c : cases) {
    // A 0.5 step gives 8 points 2.5 angstrom apart, and the 0.1 minimum keeps two H from sharing a
    // point.
    AddSitesMonteCarloSpec const spec = spec_of(0.5L, 0.1L, 1, 0, {{"H", c.n_added, 1.0L, rules}});
    AddSitesMonteCarloResult const result = run_add_sites_monte_carlo(input, spec, {});
    ASSERT_TRUE(result.success) << c.n_added;
    ASSERT_EQ(result.best_structure.sites.size(), 2u + static_cast<std::size_t>(c.n_added));
    EXPECT_EQ(result.best_structure.sites[0].oxidation, c.oxygen);
    EXPECT_EQ(result.best_structure.sites[1].oxidation, c.magnesium);
  }
}

// Four charge-changing rules on the single O: the k-th placement collects 16k
// coincidences, so it needs 16k failed scans in all; past 1000 the trial fails.
TEST(AddSitesMonteCarlo, ConflictRetriesStopAfterAThousand) {
  // A 1.0 step leaves one mesh point, the origin, and the zero minimum lets every H share it; 63 H
  // succeed and leave the O at -2 - 63 x 4 x 0.25 = -65, while a 64th H crosses the 1000 limit.
  StructureModel const input = cubic(5.0L, {{"O", 0.5L, 0.5L, 0.5L, -2.0L}});
  NeighborKindSpec const rule{"O", -0.25L, 0.0L, kNoUpperBound};
  struct Case {
    int n_added;
    bool success;
  } const cases[] = {{63, true}, {64, false}};
  for (Case const& c : cases) {
    AddSitesMonteCarloSpec const spec = spec_of(1.0L, 0.0L, 1, 1, {{"H", c.n_added, 0.25L, {rule, rule, rule, rule}}});
    AddSitesMonteCarloResult const result = run_add_sites_monte_carlo(input, spec, {});
    EXPECT_EQ(result.success, c.success) << c.n_added;
    EXPECT_EQ(result.attempted_trials, 1);
    if (c.success) {
      EXPECT_EQ(result.best_structure.sites[0].oxidation, -2.0L - 63.0L);
    } else {
      // A failed trial logs only the failure tag, not a monitor line.
      EXPECT_EQ(result.log, std::vector<std::string>{"no_feasible_added_site_configuration"});
    }
  }
}

// No case has a feasible placement: the F rule finds no site; the 0.5 mesh puts every point either
// 0 or at least 3 angstrom from an O, so the 0.1 to 0.2 window is missed; and a negative count is
// refused.
TEST(AddSitesMonteCarlo, InfeasibleRunsReportTheirFailure) {
  StructureModel const input = edge_oxide();
  struct Case {
    char const* what;
    AddedKindSpec kind;
    int trials;
  } const cases[] = {
      {"no site of the rule's kind", {"Li", 1, 1.0L, {{"F", 0.0L, 0.0L, kNoUpperBound}}}, -4},
      {"a window no mesh point meets", {"Li", 1, 1.0L, {{"O", 0.0L, 0.1L, 0.2L}}}, 3},
      {"a negative count", {"Li", -1, 1.0L, {}}, 2},
  };
  for (Case const& c : cases) {
    AddSitesMonteCarloResult const result =
        run_add_sites_monte_carlo(input, spec_of(0.5L, 0.0L, c.trials, 1, {c.kind}), {});
    EXPECT_FALSE(result.success) << c.what;
    // Failure leaves best_energy at 1e18 and the sites as input, and a trial count of -4 is
    // counted as 4 attempts.
    EXPECT_EQ(result.best_energy, 1e18L);
    EXPECT_EQ(result.attempted_trials, std::abs(c.trials));
    EXPECT_EQ(result.accepted_trials, 0);
    EXPECT_EQ(result.log, std::vector<std::string>{"no_feasible_added_site_configuration"});
    EXPECT_EQ(result.best_structure.sites.size(), input.sites.size());
  }
}

// Clearing fractional_coordinates changes nothing: the run reads the coordinates the same way in
// both cases.
TEST(AddSitesMonteCarlo, CartesianFlagIsIgnored) {
  StructureModel fractional = edge_oxide();
  StructureModel cartesian = fractional;
  cartesian.fractional_coordinates = false;
  AddSitesMonteCarloResult const a = run_add_sites_monte_carlo(fractional, two_lithium(3, 0), {});
  AddSitesMonteCarloResult const b = run_add_sites_monte_carlo(cartesian, two_lithium(3, 0), {});
  EXPECT_EQ(a.best_energy, b.best_energy);
  ASSERT_EQ(a.best_structure.sites.size(), b.best_structure.sites.size());
  EXPECT_EQ(a.best_structure.sites.back().x, b.best_structure.sites.back().x);
}

// A 0.1 step gives 1000 points and the trial count is the int maximum, so only the hook can end
// the run; it answers true on its second call, and the run must throw then without asking a third
// time.
TEST(AddSitesMonteCarlo, CancelHookEndsALongRun) {
  AddSitesMonteCarloSpec const spec = spec_of(0.1L, 0.0L, std::numeric_limits<int>::max(), 0,
                                              {AddedKindSpec{"Li", 1, 1.0L, {}}});
  AddSitesMonteCarloOptions options;
  int asked = 0;
  options.cancel = [&asked] { return ++asked == 2; };
  try {
    run_add_sites_monte_carlo(edge_oxide(), spec, options);
    ADD_FAILURE() << "not cancelled";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "add-sites Monte Carlo cancelled");
  }
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace zel::solve_steps
