/*
 * Runs seeded Monte Carlo trials that add sites of requested kinds to a copy of the input
 * structure at points of a fractional mesh, and keeps the completed trial with the lowest Ewald
 * energy. Kind texts are turned into integer ids, and partner tables are built per added kind,
 * once before any trial. Each trial reshuffles the mesh order and places every added kind's sites
 * one at a time through try_place. try_place finds, for each neighbour rule, the nearest site of
 * the rule's kind inside its window and records the charge changes that placement causes. A trial
 * that cannot place every site is skipped unpriced.
 */
#include "core/solve/add_sites_monte_carlo.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/ewald.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/number_text.hpp"
#include "core/model/ready_structure.hpp"
#include "core/solve/generalized_swap_loop.hpp"

namespace zel::solve_steps {

namespace {

using Point = std::array<long double, 3>;

constexpr long double charge_epsilon = 1e-15L;
constexpr long double unbounded_dist_max = 10000.0L;  // a window above this has no upper bound
// Extra passes over the mesh allowed per added kind after a pass that ended in a conflict without
// an acceptance. The running count also raises the coincidence tolerance in try_place.
constexpr int max_conflict_retries = 1000;
constexpr long double no_feasible_energy = 1e18L;

Point position_of(Site const& site) { return {site.x, site.y, site.z}; }

// Permutes the order in place, drawing as described for the seeded runs: two
// positions per draw while the product of two bounds fits 32 bits.
void shuffle_order(std::vector<std::uint32_t>& order, std::mt19937& generator, CancelPoll& poll) {
  std::uint64_t const n = order.size();
  if (n == 0) return;
  // (k+1) is at most n-1 and (k+2) at most n, so this test keeps (k+1)(k+2) below 2^32. Each draw
  // is split into x / width in 0..k and x % width in 0..k+1. For k = 1 the draw covers 0..5, and x
  // = 4 swaps order[1] with order[1], then order[2] with order[1].
  if (0xffffffffull / n >= n) {
    std::uint64_t k = 1;
    // With n even, position 1 is handled alone so that the pairs (2,3) .. (n-2,n-1) end exactly at
    // n-1.
    if (n % 2 == 0) {
      std::swap(order[1], order[draw_uniform_up_to(generator, 1)]);
      k = 2;
    }
    for (; k < n; k += 2) {
      poll.check();
      std::uint64_t const width = k + 2;
      std::uint64_t const x = draw_uniform_up_to(generator, static_cast<std::uint32_t>((k + 1) * width - 1));
      std::swap(order[k], order[x / width]);
      std::swap(order[k + 1], order[x % width]);
    }
  } else {
    // Larger orders fall back to one draw per position.
    for (std::uint64_t k = 1; k < n; ++k) {
      poll.check();
      std::swap(order[k], order[draw_uniform_up_to(generator, static_cast<std::uint32_t>(k))]);
    }
  }
}

// A charge change caused by placing one site: on the nearest neighbour of a
// rule and on that neighbour's partner.
struct ChargeChange {
  // -1 means no site; second is also -1 when the nearest site is an added one or has no partner.
  int first = -1;
  long double first_change = 0.0L;
  int second = -1;
  long double second_change = 0.0L;
};

// Per input site: the partner whose charge moves with it, and by how much.
struct PartnerTable {
  // -1 (change 0) for sites not of the anchor kind or with no partner site.
  std::vector<int> index;
  std::vector<long double> change;
};

// The kinds of the call as integers, so the scans compare no texts.
struct KindIds {
  std::unordered_map<std::string, int> ids;

  // The id is the map size before insertion, so kinds get 0, 1, 2 in first-seen order, and a
  // repeated kind keeps its id.
  int of(std::string const& kind) { return ids.try_emplace(kind, static_cast<int>(ids.size())).first->second; }
};

struct RuleIds {
  std::vector<int> kind;  // per neighbour rule
};

// The anchor is the first rule's kind. Each anchor site gets the nearest minimum-image site whose
// kind matches a later rule with a nonzero charge change. Ties keep the lower index, and a kind
// named by several such rules takes the first rule's change.
PartnerTable build_partner_table(StructureModel const& structure, adapter::AddedKindSpec const& added) {
  std::size_t const n = structure.sites.size();
  PartnerTable table{std::vector<int>(n, -1), std::vector<long double>(n, 0.0L)};
  std::vector<adapter::NeighborKindSpec> const& rules = added.neighbor_kinds;
  if (rules.size() < 2) return table;
  std::string const& anchor = rules[0].kind;
  std::vector<adapter::NeighborKindSpec const*> partners;
  for (std::size_t r = 1; r < rules.size(); ++r) {
    if (fabsl(rules[r].doxidation) > charge_epsilon) partners.push_back(&rules[r]);
  }
  if (partners.empty()) return table;
  for (std::size_t j = 0; j < n; ++j) {
    if (structure.sites[j].kind != anchor) continue;
    Point const pj = position_of(structure.sites[j]);
    long double best = 0.0L;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == j) continue;
      adapter::NeighborKindSpec const* rule = nullptr;
      for (adapter::NeighborKindSpec const* partner : partners) {
        if (partner->kind == structure.sites[k].kind) {
          rule = partner;
          break;
        }
      }
      if (rule == nullptr) continue;
      long double const d = min_image_distance(structure.lattice, pj, position_of(structure.sites[k]));
      if (table.index[j] < 0 || d < best) {
        best = d;
        table.index[j] = static_cast<int>(k);
        table.change[j] = rule->doxidation;
      }
    }
  }
  return table;
}

// conflict means the point failed only the coincidence test, so a later pass with more retries may
// accept it.
enum class Verdict { rejected, conflict, accepted };

// The trial being built and the call's fixed data it is checked against.
struct TrialState {
  StructureModel sites;                 // T: the input sites, then the added ones
  std::vector<int> kind_of_site;        // kind ids of T's sites
  std::vector<ChargeChange> changes;    // every change of the trial, in placement order
  std::vector<ChargeChange> candidate;  // the candidate's records, one per rule (reused)
  std::size_t input_count = 0;          // n_in
};

// Tests one mesh point as the next site of `added`; on acceptance the site is
// placed and its charge changes applied.
Verdict try_place(TrialState& t, Point const& point, adapter::AddedKindSpec const& added, int added_kind,
                  RuleIds const& rule_ids, PartnerTable const& partners, long double min_between, int placed,
                  int retries) {
  Lattice const& lattice = t.sites.lattice;
  std::vector<Site> const& sites = t.sites.sites;
  t.candidate.clear();
  for (std::size_t r = 0; r < added.neighbor_kinds.size(); ++r) {
    adapter::NeighborKindSpec const& rule = added.neighbor_kinds[r];
    int nearest = -1;
    long double nearest_d = 0.0L;
    for (std::size_t s = 0; s < sites.size(); ++s) {
      if (t.kind_of_site[s] != rule_ids.kind[r]) continue;
      long double const d = min_image_distance(lattice, point, position_of(sites[s]));
      // Both window ends are inclusive; a dist_max above the bound is ignored.
      bool const inside = rule.dist_min <= d && (rule.dist_max > unbounded_dist_max || d <= rule.dist_max);
      if (inside && (nearest < 0 || d < nearest_d)) {
        nearest = static_cast<int>(s);
        nearest_d = d;
      }
    }
    // Every rule must find a site in its window, or the point is unusable.
    if (nearest < 0) return Verdict::rejected;
    ChargeChange change{nearest, rule.doxidation, -1, 0.0L};
    // Only input sites have partner entries.
    if (static_cast<std::size_t>(nearest) < t.input_count) {
      change.second = partners.index[static_cast<std::size_t>(nearest)];
      change.second_change = partners.change[static_cast<std::size_t>(nearest)];
    }
    t.candidate.push_back(change);
  }
  // Spacing is checked only against added sites, and a NaN distance also rejects.
  if (min_between > 0.0L) {
    for (std::size_t s = t.input_count; s < sites.size(); ++s) {
      if (!(min_image_distance(lattice, point, position_of(sites[s])) >= min_between)) return Verdict::rejected;
    }
  }
  // Coincidences accumulate across the candidate's rules against every earlier change, and
  // conflict is reported once the total exceeds retries. With retries 0 any coincidence conflicts;
  // each retry tolerates one more. The first site of each kind skips the test.
  if (placed > 0) {
    long long coincidences = 0;
    for (ChargeChange const& c : t.candidate) {
      if (c.first == -1 || t.changes.empty()) continue;
      bool const first = fabsl(c.first_change) > charge_epsilon;
      bool const second = fabsl(c.second_change) > charge_epsilon;
      for (ChargeChange const& p : t.changes) {
        if (first && p.first == c.first) ++coincidences;
        if (second && c.second != -1 && p.second == c.second) ++coincidences;
      }
      if (coincidences > retries) return Verdict::conflict;
    }
  }
  t.sites.sites.push_back(Site{added.kind, point[0], point[1], point[2], added.oxidation});
  t.kind_of_site.push_back(added_kind);
  // Near-zero changes leave charges untouched but are still recorded for later coincidence counts.
  for (ChargeChange const& c : t.candidate) {
    if (c.first == -1) continue;
    if (fabsl(c.first_change) > charge_epsilon) {
      Site& site = t.sites.sites[static_cast<std::size_t>(c.first)];
      site.oxidation = site.oxidation + c.first_change;
    }
    if (c.second != -1 && fabsl(c.second_change) > charge_epsilon) {
      Site& site = t.sites.sites[static_cast<std::size_t>(c.second)];
      site.oxidation = site.oxidation + c.second_change;
    }
    t.changes.push_back(c);
  }
  return Verdict::accepted;
}

}  // namespace

long double min_image_distance(Lattice const& lattice, Point const& p, Point const& q) {
  long double best = 1e18L;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      for (int k = -1; k <= 1; ++k) {
        // The points are used as given, so the 27 images are taken around the raw difference q -
        // p.
        long double const du = (q[0] + static_cast<long double>(i)) - p[0];
        long double const dv = (q[1] + static_cast<long double>(j)) - p[1];
        long double const dw = (q[2] + static_cast<long double>(k)) - p[2];
        long double const x = (du * lattice.a[0] + dv * lattice.b[0]) + dw * lattice.c[0];
        long double const y = (du * lattice.a[1] + dv * lattice.b[1]) + dw * lattice.c[1];
        long double const z = (du * lattice.a[2] + dv * lattice.b[2]) + dw * lattice.c[2];
        long double const d = sqrtl((x * x + y * y) + z * z);
        if (d < best) best = d;
      }
    }
  }
  return best;
}

std::vector<Point> build_add_mesh_points(AddSitesMonteCarloSpec const& spec) {
  // A NaN mesh value fails too, since every comparison with it is false.
  for (long double m : spec.add_meshes) {
    if (!(m > 0.0L && m <= 1.0L)) fail("AddMeshes values must be in (0, 1]");
  }
  std::array<int, 3> counts{};
  long long total = 1;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // The 1e-12 keeps 1/m from rounding just under an integer. 0.25 gives 4 points (0, .25, .5,
    // .75), 0.3 gives 3 (0, .3, .6), and 1 gives one point at 0.
    long double const count = std::max(1.0L, floorl(1.0L / spec.add_meshes[axis] + 1e-12L));
    // A finer mesh would number its points beyond the signed 32-bit range.
    if (!(count <= static_cast<long double>(INT_MAX)))
      fail("AddMeshes values give more than ", INT_MAX, " mesh points");
    counts[axis] = static_cast<int>(count);
    total = total * counts[axis];
    // Checked after each axis: both factors stay at most INT_MAX, so the long long product cannot
    // overflow.
    if (total > INT_MAX) fail("AddMeshes values give more than ", INT_MAX, " mesh points");
  }
  // The mesh and the shuffled order of its points.
  require_memory(static_cast<long double>(total) * static_cast<long double>(sizeof(Point) + sizeof(std::uint32_t)),
                 "AddMeshes (" + std::to_string(total) + " mesh points)");
  std::vector<Point> points;
  points.reserve(static_cast<std::size_t>(total));
  for (int i = 0; i < counts[0]; ++i) {
    for (int j = 0; j < counts[1]; ++j) {
      for (int k = 0; k < counts[2]; ++k) {
        points.push_back({static_cast<long double>(i) * spec.add_meshes[0],
                          static_cast<long double>(j) * spec.add_meshes[1],
                          static_cast<long double>(k) * spec.add_meshes[2]});
      }
    }
  }
  return points;
}

bool add_sites_monte_carlo_runs_trials(AddSitesMonteCarloSpec const& spec) {
  return !spec.added_kinds.empty() && spec.n_monte_carlo != 0;
}

AddSitesMonteCarloResult run_add_sites_monte_carlo(StructureModel const& structure, AddSitesMonteCarloSpec const& spec,
                                                   AddSitesMonteCarloOptions const& options) {
  AddSitesMonteCarloResult result;
  // Nothing is priced here: best_energy stays 0.
  if (!add_sites_monte_carlo_runs_trials(spec)) {
    result.best_structure = structure;
    result.success = true;
    return result;
  }

  std::vector<Point> const mesh = build_add_mesh_points(spec);
  // The order is reshuffled cumulatively from this identity, so a seed and spec always reproduce
  // the same trials. The indices fit 32 bits because the mesh holds at most INT_MAX points.
  std::mt19937 generator(options.random_seed);
  std::vector<std::uint32_t> order(mesh.size());
  for (std::size_t p = 0; p < order.size(); ++p) order[p] = static_cast<std::uint32_t>(p);

  KindIds kinds;
  std::vector<int> input_kinds;
  input_kinds.reserve(structure.sites.size());
  for (Site const& site : structure.sites) input_kinds.push_back(kinds.of(site.kind));
  std::vector<PartnerTable> partners;
  std::vector<RuleIds> rule_ids;
  std::vector<int> added_ids;
  std::size_t most_rules = 0;
  for (adapter::AddedKindSpec const& added : spec.added_kinds) {
    partners.push_back(build_partner_table(structure, added));
    RuleIds ids;
    for (adapter::NeighborKindSpec const& rule : added.neighbor_kinds) ids.kind.push_back(kinds.of(rule.kind));
    rule_ids.push_back(std::move(ids));
    added_ids.push_back(kinds.of(added.kind));
    most_rules = std::max(most_rules, added.neighbor_kinds.size());
  }

  TrialState t;
  t.input_count = structure.sites.size();
  // try_place pushes one record per rule, so this reservation keeps it from reallocating.
  t.candidate.reserve(most_rules);
  // |INT_MIN| trials would overflow the trial counter; one fewer is run.
  long long const trials = spec.n_monte_carlo < 0 ? -static_cast<long long>(spec.n_monte_carlo) : spec.n_monte_carlo;
  long long const trial_count = std::min<long long>(trials, INT_MAX);
  bool found = false;
  CancelPoll poll(options.cancel, "add-sites Monte Carlo cancelled");
  for (long long trial = 1; trial <= trial_count; ++trial) {
    poll.check_now();  // a trial ends with a full Ewald sum
    result.attempted_trials += 1;
    // This shuffle is reshuffled before use, but it still advances the generator and so the later
    // draws.
    shuffle_order(order, generator, poll);
    // Every trial restarts from the input sites, kinds and an empty change list.
    t.sites = structure;
    t.kind_of_site = input_kinds;
    t.changes.clear();
    bool complete = true;
    for (std::size_t a = 0; a < spec.added_kinds.size() && complete; ++a) {
      adapter::AddedKindSpec const& added = spec.added_kinds[a];
      // A negative count makes every trial incomplete.
      if (added.n_added < 0) {
        complete = false;
        break;
      }
      int placed = 0;
      int retries = 0;
      while (placed < added.n_added) {
        shuffle_order(order, generator, poll);
        bool conflict = false;
        bool accepted = false;
        // One pass over a fresh order; the first accepted point is placed.
        for (std::uint32_t index : order) {
          poll.check();
          Verdict const verdict = try_place(t, mesh[index], added, added_ids[a], rule_ids[a], partners[a],
                                            spec.min_distance_between_added_sites, placed, retries);
          if (verdict == Verdict::conflict) conflict = true;
          if (verdict == Verdict::accepted) {
            accepted = true;
            break;
          }
        }
        if (accepted) {
          placed += 1;
          continue;
        }
        // retries is not reset between sites of the same kind, so tolerance only grows within a
        // kind. A pass with only rejections, or the 1001st conflict pass, ends the trial.
        if (conflict && ++retries <= max_conflict_retries) continue;
        complete = false;
        break;
      }
    }
    if (!complete) continue;

    result.accepted_trials += 1;
    long double const energy = evaluate_ready_energy(ready_view_from_structure(t.sites, options.rg_find_factor),
                                                     options.rg_find_factor, options.chop_level, poll)
                                   .total;
    // The strict comparison keeps the earliest trial among equal energies.
    if (!found || energy < result.best_energy) {
      result.best_structure = t.sites;
      result.best_energy = energy;
    }
    found = true;
    // Only completed trials log, on trial 1 and on multiples of the index. With index 5, trials 1,
    // 5 and 10 log if they completed.
    if (spec.monte_carlo_monitor_index > 0 && (trial == 1 || trial % spec.monte_carlo_monitor_index == 0)) {
      std::ostringstream line = classic_stream();
      line << "trial=" << trial << " accepted=" << result.accepted_trials
           << " best_energy=" << static_cast<double>(result.best_energy);
      result.log.push_back(line.str());
    }
  }

  if (found) {
    result.success = true;
  } else {
    // The input comes back unchanged with the failure energy and line.
    result.best_structure = structure;
    result.success = false;
    result.best_energy = no_feasible_energy;
    result.log.push_back("no_feasible_added_site_configuration");
  }
  return result;
}

}  // namespace zel::solve_steps
