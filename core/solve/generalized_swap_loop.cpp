/*
 * Searches for a low-energy arrangement of site kinds by exchanging the kinds of two sites whose
 * site groups allow each other's kind, scored by an Ewald energy. The context builder names a
 * group for each site, and the charge pass then assigns each site its oxidation. The dense tables
 * are built from that context before its structure is moved into the canonical state. Each start
 * copies that state, and starts other than 0 shuffle it with a seeded generator. Each start then
 * repeatedly commits the pair with the most negative cached energy delta and rescores the result
 * with a full sum. The best start's structure is kept. A time budget and a cancel poll are checked
 * between starts, steps and scan rows.
 */
#include "core/solve/generalized_swap_loop.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/charged_vacancies.hpp"
#include "core/model/ewald.hpp"
#include "core/model/fail.hpp"
#include "core/model/number_text.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace zel::solve_steps {

namespace {

// Prefix of every line this search adds to the result's log.
constexpr char tag[] = "[GENERALIZED_SWAP] ";

struct GeneralizedSwapContext {
  StructureModel structure;                                    // the canonical supercell, charged
  std::vector<std::string> group_by_site;                      // one per site; empty: ungrouped
  std::map<std::string, std::set<std::string>> allowed_kinds;  // group name -> kinds
  std::map<std::string, long double> element_charge_map;       // kind -> e
  std::map<std::string, long double> site_charge_map;          // kind + "@" + group -> e
};

// The same key format is used to fill site_charge_map and to look it up, so the two always agree.
std::string make_kind_group_key(std::string const& kind, std::string const& group) { return kind + "@" + group; }

// A kind-and-group entry wins over a kind-only entry. For kind "O" in group "A", "O@A" is tried
// first, then "O", and nullopt comes back when neither is present.
std::optional<long double> find_site_charge(GeneralizedSwapContext const& context, std::string const& kind,
                                            std::string const& group) {
  auto const by_group = context.site_charge_map.find(make_kind_group_key(kind, group));
  if (by_group != context.site_charge_map.end()) return by_group->second;
  auto const by_kind = context.element_charge_map.find(kind);
  if (by_kind != context.element_charge_map.end()) return by_kind->second;
  return std::nullopt;
}

long double lookup_site_charge(GeneralizedSwapContext const& context, std::string const& kind, std::string const& group,
                               long double fallback) {
  return find_site_charge(context, kind, group).value_or(fallback);
}

// A group with no entry in allowed_kinds accepts any kind. A group with an entry accepts only the
// kinds in its set.
bool is_kind_allowed_in_site_group(GeneralizedSwapContext const& context, std::string const& kind,
                                   std::string const& group) {
  auto const entry = context.allowed_kinds.find(group);
  return entry == context.allowed_kinds.end() || entry->second.count(kind) != 0;
}

// Full Ewald sum without the swap cache, used for the initial energy and for each start's final
// energy.
long double evaluate_structure_ewald_total(StructureModel const& structure, int rg_find_factor, long double chop_level,
                                           CancelPoll& poll) {
  return evaluate_ready_energy(ready_view_from_structure(structure, rg_find_factor), rg_find_factor, chop_level, poll)
      .total;
}

// Gives a group name to a site, refusing a second, different one.
void assign_explicit_site(std::vector<std::string>& group_by_site, std::uint64_t index, std::string const& name) {
  // The caller checks the index against the site count before this call. An empty string marks a
  // site with no group yet.
  std::string& group = group_by_site[static_cast<std::size_t>(index)];
  if (group.empty()) {
    group = name;
  } else if (group != name) {
    fail("compute_generalized_swap_loop: conflicting site_indices assignment for site ", index);
  }
}

// Sites get group names in priority order: explicit site_indices first, then recipe pools, then
// each site's own kind. Each later pass fills only sites still unnamed, so it never overrides an
// earlier one.
GeneralizedSwapContext build_generalized_swap_context(ReadyModel const& ready, GeneralizedSwapOptions const& options,
                                                      CancelPoll& poll) {
  CanonicalStructureWithPools canonical = materialize_canonical_structure_with_pools(ready);
  GeneralizedSwapContext context;
  context.structure = std::move(canonical.structure);
  std::size_t const n = context.structure.sites.size();
  context.group_by_site.assign(n, std::string());

  std::vector<GeneralizedSiteGroupRule const*> kept;
  std::vector<std::string> source_order;              // source kinds in order of first mention
  std::map<std::string, std::pair<int, int>> counts;  // source kind -> (rules, explicit rules)
  for (GeneralizedSiteGroupRule const& rule : options.site_groups) {
    // A rule with an empty name or source kind is dropped entirely and contributes no allowed
    // kinds.
    if (rule.name.empty() || rule.source_kind.empty()) continue;
    kept.push_back(&rule);
    auto [entry, fresh] = counts.try_emplace(rule.source_kind, 0, 0);
    if (fresh) source_order.push_back(rule.source_kind);
    entry->second.first += 1;
    if (!rule.site_indices.empty()) entry->second.second += 1;
    std::set<std::string>& allowed = context.allowed_kinds[rule.name];
    for (std::string const& kind : rule.allowed) {
      if (!kind.empty()) allowed.insert(kind);
    }
  }
  for (std::string const& kind : source_order) {
    auto const [rules, explicit_rules] = counts[kind];
    // A source kind named by several rules needs site_indices on every one of them. Two "Fe" rules
    // with one explicit gives 2 > max(1,1) and fails, two explicit gives 2 > 2 and passes, and a
    // single rule without indices gives 1 > 1 and passes.
    if (rules > std::max(1, explicit_rules)) {
      fail("compute_generalized_swap_loop: duplicate source_kind `", kind,
           "` requires explicit site_indices for all duplicated rules");
    }
  }
  // Every kept rule adds its name to allowed_kinds, so an empty map means no rule was kept.
  if (context.allowed_kinds.empty()) fail("compute_generalized_swap_loop: site_groups must not be empty");

  for (GeneralizedSiteGroupRule const* rule : kept) {
    for (std::uint64_t index : rule->site_indices) {
      if (index >= n) {
        fail("compute_generalized_swap_loop: site_indices out of range for `", rule->name, "`: ", index,
             " (n_sites=", n, ")");
      }
      assign_explicit_site(context.group_by_site, index, rule->name);
    }
  }

  // Only source kinds named by exactly one rule map sites implicitly. Sites for duplicated source
  // kinds come only from explicit indices.
  std::map<std::string, GeneralizedSiteGroupRule const*> unique_sources;
  for (GeneralizedSiteGroupRule const* rule : kept) {
    if (counts[rule->source_kind].first == 1) unique_sources.emplace(rule->source_kind, rule);
  }
  // Pools pair with recipes by position, and extra entries on either side are ignored. Pool p's
  // sites take the rule whose source kind is recipe p's from.
  for (std::size_t p = 0; p < canonical.pools.size() && p < ready.recipes.size(); ++p) {
    auto const rule = unique_sources.find(ready.recipes[p].from);
    if (rule == unique_sources.end()) continue;
    for (std::uint64_t index : canonical.pools[p]) {
      poll.check();
      if (index < n && context.group_by_site[index].empty()) context.group_by_site[index] = rule->second->name;
    }
  }
  // Sites still unnamed after the pools are matched by their current kind.
  for (std::size_t s = 0; s < n; ++s) {
    poll.check();
    if (!context.group_by_site[s].empty()) continue;
    auto const rule = unique_sources.find(context.structure.sites[s].kind);
    if (rule != unique_sources.end()) context.group_by_site[s] = rule->second->name;
  }

  for (GeneralizedElementCharge const& entry : options.element_charges) {
    // A later entry for the same kind replaces an earlier one, as does a repeated kind-and-group
    // pair below.
    context.element_charge_map[entry.kind] = entry.oxidation;
  }
  for (GeneralizedSiteCharge const& entry : options.site_charges) {
    context.site_charge_map[make_kind_group_key(entry.kind, entry.site_group)] = entry.oxidation;
  }

  // A group whose rule named no kind keeps the kind of its lowest site.
  for (std::size_t s = 0; s < n; ++s) {
    poll.check();
    std::string const& group = context.group_by_site[s];
    if (group.empty()) continue;
    std::set<std::string>& allowed = context.allowed_kinds[group];
    if (allowed.empty()) allowed.insert(context.structure.sites[s].kind);
  }
  return context;
}

// The context's texts and maps as dense tables, so that pricing a pair
// compares integers and allocates nothing. Exchanges only permute the kinds
// already present, so the kind table never grows.
struct SwapTables {
  std::vector<std::string> kinds;   // distinct kinds, first-seen order
  std::vector<int> group_of_site;   // index into groups, -1 for ungrouped
  std::vector<std::string> groups;  // distinct group names
  // Row-major layout: one row per group, one column per kind, groups.size() * kind_count cells.
  std::vector<char> allowed;        // group * kinds + kind
  std::vector<char> has_charge;     // group * kinds + kind: a table gives a charge
  std::vector<long double> charge;  // that charge, e
  std::size_t kind_count = 0;

  // With kind_count 3, group 1 and kind 2 land in cell 1*3+2 = 5.
  std::size_t cell(int group, int kind) const {
    return static_cast<std::size_t>(group) * kind_count + static_cast<std::size_t>(kind);
  }
};

// Kind and group ids are given in order of first appearance as sites are scanned from 0 upward.
// Kinds of ungrouped sites get ids too. Only kinds present in the structure get a column.
SwapTables build_swap_tables(GeneralizedSwapContext const& context, std::vector<int>& kind_of_site, CancelPoll& poll) {
  SwapTables tables;
  std::unordered_map<std::string, int> kind_ids;
  std::unordered_map<std::string, int> group_ids;
  std::size_t const n = context.structure.sites.size();
  kind_of_site.assign(n, 0);
  tables.group_of_site.assign(n, -1);
  for (std::size_t s = 0; s < n; ++s) {
    poll.check();
    std::string const& kind = context.structure.sites[s].kind;
    auto const [k, fresh_kind] = kind_ids.try_emplace(kind, static_cast<int>(tables.kinds.size()));
    if (fresh_kind) tables.kinds.push_back(kind);
    kind_of_site[s] = k->second;
    std::string const& group = context.group_by_site[s];
    if (group.empty()) continue;
    auto const [g, fresh_group] = group_ids.try_emplace(group, static_cast<int>(tables.groups.size()));
    if (fresh_group) tables.groups.push_back(group);
    tables.group_of_site[s] = g->second;
  }
  tables.kind_count = tables.kinds.size();
  std::size_t const cells = tables.groups.size() * tables.kind_count;
  tables.allowed.assign(cells, 0);
  tables.has_charge.assign(cells, 0);
  tables.charge.assign(cells, 0.0L);
  for (std::size_t g = 0; g < tables.groups.size(); ++g) {
    for (std::size_t k = 0; k < tables.kind_count; ++k) {
      std::size_t const c = tables.cell(static_cast<int>(g), static_cast<int>(k));
      tables.allowed[c] = is_kind_allowed_in_site_group(context, tables.kinds[k], tables.groups[g]) ? 1 : 0;
      std::optional<long double> const q = find_site_charge(context, tables.kinds[k], tables.groups[g]);
      // has_charge tells a given charge of 0 apart from no charge at all.
      tables.has_charge[c] = q.has_value() ? 1 : 0;
      tables.charge[c] = q.value_or(0.0L);
    }
  }
  return tables;
}

// One start's state: the structure and its sites' kinds as table indices.
struct WorkingState {
  // The structure's kinds and kind_of_site must change together. Every exchange below swaps both
  // for the same pair.
  StructureModel structure;
  std::vector<int> kind_of_site;
};

// An exchange needs two distinct in-range grouped sites of different kinds, each kind allowed in
// the other's group. For example, a is Fe in G allowing {Fe, Ni} and b is Ni in H allowing {Ni}:
// Ni is allowed in G but Fe is not in H, so the result is false.
bool can_swap_sites(SwapTables const& tables, WorkingState const& w, std::size_t a, std::size_t b) {
  if (a == b || std::max(a, b) >= w.kind_of_site.size()) return false;
  int const ga = tables.group_of_site[a];
  int const gb = tables.group_of_site[b];
  if (ga < 0 || gb < 0) return false;
  int const ka = w.kind_of_site[a];
  int const kb = w.kind_of_site[b];
  if (ka == kb) return false;
  return tables.allowed[tables.cell(ga, kb)] != 0 && tables.allowed[tables.cell(gb, ka)] != 0;
}

// The charge site `s` takes with kind `kind`, its own charge when no table gives one.
long double charge_with_kind(SwapTables const& tables, WorkingState const& w, std::size_t s, int kind) {
  // The site must be grouped, since group -1 would index outside the table. Callers reach this
  // only after can_swap_sites. Without a table entry the site keeps its present charge, so that
  // charge stays with the site rather than moving with the kind.
  std::size_t const c = tables.cell(tables.group_of_site[s], kind);
  return tables.has_charge[c] != 0 ? tables.charge[c] : w.structure.sites[s].oxidation;
}

// Mixes the base seed with the start index into a 32-bit seed. The same seed and start index
// always reproduce the same shuffle.
std::uint32_t start_seed(std::uint32_t s, std::uint32_t k) {
  std::uint32_t x = (s + 0x85ebca6bu) ^ ((s << 6) + (s >> 2) + 0x9e3779b9u + k);
  x = x ^ (x >> 16);
  x = x * 0x7feb352du;
  x = x ^ (x >> 15);
  x = x * 0x846ca68bu;
  x = x ^ (x >> 16);
  return x;
}

// Successful random exchanges from the canonical state; the try limit is
// formed in 64 bits so that a large request cannot wrap it negative.
void shuffle_start(SwapTables const& tables, WorkingState& w, std::mt19937& generator, int shuffles, CancelPoll& poll) {
  std::size_t const n = w.kind_of_site.size();
  // With n = 10 and 3 shuffles, the limit is max(40, 60) = 60 tries. Rejected draws, including a
  // == b, use up tries, so fewer than `shuffles` exchanges may succeed.
  long long const limit = std::max(4LL * static_cast<long long>(n), 20LL * shuffles);
  // Needs n of at least 1; the caller shuffles only when n >= 2.
  std::uint32_t const top = static_cast<std::uint32_t>(n - 1);
  int successes = 0;
  for (long long tries = 0; tries < limit && successes < shuffles; ++tries) {
    poll.check();
    std::size_t const a = draw_uniform_up_to(generator, top);
    std::size_t const b = draw_uniform_up_to(generator, top);
    if (!can_swap_sites(tables, w, a, b)) continue;
    Site& site_a = w.structure.sites[a];
    Site& site_b = w.structure.sites[b];
    std::swap(site_a.kind, site_b.kind);
    std::swap(w.kind_of_site[a], w.kind_of_site[b]);
    // Charges are recomputed after both kind lists are swapped, so each site is priced with its
    // new kind.
    site_a.oxidation = charge_with_kind(tables, w, a, w.kind_of_site[a]);
    site_b.oxidation = charge_with_kind(tables, w, b, w.kind_of_site[b]);
    ++successes;
  }
}

void add_saturating(int& total, int part) {
  // The sum is formed in 64 bits and capped, so INT_MAX - 1 plus 5 gives INT_MAX instead of
  // wrapping.
  long long const sum = static_cast<long long>(total) + part;
  total = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

void add_cache_stats(SwapCacheStats& total, SwapCacheStats const& part) {
  add_saturating(total.full_evaluations, part.full_evaluations);
  add_saturating(total.diff_evaluations, part.diff_evaluations);
  add_saturating(total.real_cache_evaluations, part.real_cache_evaluations);
  add_saturating(total.real_incremental_updates, part.real_incremental_updates);
  add_saturating(total.point_cache_evaluations, part.point_cache_evaluations);
  add_saturating(total.point_incremental_updates, part.point_incremental_updates);
  add_saturating(total.recip_cache_evaluations, part.recip_cache_evaluations);
  add_saturating(total.recip_state_rebuilds, part.recip_state_rebuilds);
  add_saturating(total.recip_incremental_updates, part.recip_incremental_updates);
  add_saturating(total.recip_fallback_evaluations, part.recip_fallback_evaluations);
  // The cache counts as enabled for the whole run if any start had it enabled.
  total.diff_cache_enabled = total.diff_cache_enabled || part.diff_cache_enabled;
  add_saturating(total.real_pair_terms, part.real_pair_terms);
  add_saturating(total.recip_kpoint_terms, part.recip_kpoint_terms);
}

class BudgetClock {
 public:
  BudgetClock(SolveClock const& clock, long double budget_sec) : clock_(clock), budget_(budget_sec) { start_ = now(); }

  // True once a positive budget is used up.
  bool exhausted() const {
    // A budget of zero, below zero or NaN never runs out; the negated comparison also catches NaN.
    if (!(budget_ > 0.0L)) return false;
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start_).count();
    // With a 2.5 s budget, 2,500,000,000 elapsed nanoseconds counts as exhausted.
    return static_cast<long double>(ns) / 1000000000.0L >= budget_;
  }

 private:
  // An empty SolveClock falls back to the steady clock.
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  SolveClock const& clock_;
  long double budget_;
  std::chrono::steady_clock::time_point start_;
};

struct BestPair {
  bool found = false;
  std::size_t a = 0;
  std::size_t b = 0;
  long double denrg = 0.0L;
  long double charge_a = 0.0L;  // new charges of the pair, e
  long double charge_b = 0.0L;
};

// Priced through reused two-entry lists, so a scan allocates nothing.
struct PairBuffers {
  // Both entries are overwritten for every pair, so each list stays at two elements.
  std::vector<unsigned long> indices = std::vector<unsigned long>(2);
  std::vector<long double> charges = std::vector<long double>(2);
  std::vector<std::string> kinds = std::vector<std::string>(2);
};

// Steepest-descent pair of one step; stops at the row where the budget ran out.
BestPair scan_pairs(SwapTables const& tables, WorkingState const& w, SwapEnergyCache& cache, PairBuffers& buffers,
                    long double improvement_tol, BudgetClock const& budget, CancelPoll& poll) {
  // Each unordered pair is tried once, with a < b. The budget is checked only per row, so a row
  // already begun is finished. The pair returned may be the best of a partial scan. Only a
  // strictly lower delta replaces the best, so on ties the first pair in scan order wins.
  BestPair best;
  std::size_t const n = w.kind_of_site.size();
  for (std::size_t a = 0; a + 1 < n; ++a) {
    if (budget.exhausted()) break;
    for (std::size_t b = a + 1; b < n; ++b) {
      poll.check();  // one scan of a large structure can take seconds
      if (!can_swap_sites(tables, w, a, b)) continue;
      long double const qa = charge_with_kind(tables, w, a, w.kind_of_site[b]);
      long double const qb = charge_with_kind(tables, w, b, w.kind_of_site[a]);
      buffers.indices[0] = a;
      buffers.indices[1] = b;
      buffers.charges[0] = qa;
      buffers.charges[1] = qb;
      // The delta is priced from the cache without committing anything.
      long double const d = evaluate_site_update_delta_from_cache(cache, w.structure, buffers.indices, buffers.charges);
      // A change within the rounding of the delta (an exchange of
      // symmetry-equivalent sites) counts as none, whatever the tolerance:
      // a tolerance of 0 or below would otherwise walk such exchanges until
      // the step limit.
      if (d < -improvement_tol && (!best.found || d < best.denrg) &&
          fabsl(d) > site_pair_update_rounding_bound(cache, w.structure, a, b, qa, qb)) {
        best = BestPair{true, a, b, d, qa, qb};
      }
    }
  }
  return best;
}

}  // namespace

std::uint32_t draw_uniform_up_to(std::mt19937& generator, std::uint32_t r) {
  assert(r < 0xffffffffu);
  // Rejection sampling for a uniform value in [0, r]. For r = 2: range is 3, scaling is
  // 1431655765, and limit is 4294967295. The single draw 4294967295 is redrawn, and u / scaling
  // then gives 0, 1 or 2, each from 1431655765 values.
  std::uint64_t const range = static_cast<std::uint64_t>(r) + 1u;
  std::uint64_t const scaling = 0xffffffffull / range;
  std::uint64_t const limit = range * scaling;
  std::uint64_t u = 0;
  do {
    u = static_cast<std::uint64_t>(generator());
  } while (u >= limit);
  return static_cast<std::uint32_t>(u / scaling);
}

GeneralizedSwapResult compute_generalized_swap_loop(ReadyModel const& ready, GeneralizedSwapOptions const& options) {
  return compute_generalized_swap_loop_with_clock(ready, options, SolveClock());
}

GeneralizedSwapResult compute_generalized_swap_loop_with_clock(ReadyModel const& ready,
                                                               GeneralizedSwapOptions const& options,
                                                               SolveClock const& clock) {
  // The clock starts before any setup, so building the context and the first full sum count
  // against the budget.
  BudgetClock const budget(clock, options.time_budget_sec);
  // Starts run k = offset, offset + stride, and so on while k < start_limit. With offset 1, stride
  // 2 and 6 starts, that is 1, 3, 5. An offset at or above the limit runs no start, and
  // best_energy stays infinite.
  long long const start_limit = std::max(1, options.number_starts);
  long long const stride = std::max(1, options.start_index_stride);
  int const steps = std::max(0, options.max_steps_per_start);
  int const shuffles = std::max(0, options.random_shuffle_steps);

  require_vacancies_without_charge(ready, "compute_generalized_swap_loop");
  // Every start builds an energy cache that outgrows all the per-site tables
  // and the first full sum: a supercell too large for it is refused before
  // any of them.
  require_swap_energy_cache_memory(ready, options.rg_find_factor, options.chop_level);
  CancelPoll poll(options.cancel, "generalized swap loop cancelled");
  GeneralizedSwapContext context = build_generalized_swap_context(ready, options, poll);
  // Each site takes its table charge for its kind and group, or keeps its own charge.
  for (std::size_t s = 0; s < context.structure.sites.size(); ++s) {
    poll.check();
    Site& site = context.structure.sites[s];
    site.oxidation = lookup_site_charge(context, site.kind, context.group_by_site[s], site.oxidation);
  }

  GeneralizedSwapResult result;
  result.group_by_site = context.group_by_site;
  result.initial_energy =
      evaluate_structure_ewald_total(context.structure, options.rg_find_factor, options.chop_level, poll);
  // Infinity lets the first finished start always become the best.
  result.best_energy = std::numeric_limits<long double>::infinity();
  result.best_structure = context.structure;

  WorkingState canonical;
  // Built before the structure is moved out of the context, because the tables read
  // context.structure.
  SwapTables const tables = build_swap_tables(context, canonical.kind_of_site, poll);
  canonical.structure = std::move(context.structure);
  WorkingState w;
  PairBuffers buffers;

  // The start index runs in 64 bits: a huge stride ends the run instead of wrapping.
  for (long long k = std::max(0, options.start_index_offset); k < start_limit; k += stride) {
    if (budget.exhausted()) {
      result.log.push_back(std::string(tag) + "time budget exhausted before next start");
      break;
    }
    poll.ask_now();
    // k stays below start_limit, which came from an int, so the cast cannot overflow.
    int const start_index = static_cast<int>(k);
    w.structure = canonical.structure;
    w.kind_of_site = canonical.kind_of_site;
    std::size_t const n = w.kind_of_site.size();
    // Start 0 always searches from the unshuffled canonical state. Every other start shuffles with
    // a seed derived from its own index.
    if (k != 0) {
      std::mt19937 generator(start_seed(options.seed, static_cast<std::uint32_t>(k)));
      if (n >= 2 && options.random_shuffle_steps > 0) shuffle_start(tables, w, generator, shuffles, poll);
    }

    // A fresh cache is built for each start from that start's shuffled structure.
    SwapEnergyCache cache = create_swap_energy_cache(w.structure, options.rg_find_factor, options.chop_level, poll);
    // This energy is then tracked by adding each accepted delta; the ranking below uses a full
    // recomputation.
    long double energy = evaluate_total_with_cache(cache, w.structure);
    long double const start_energy = energy;
    int moves = 0;
    // A step limit of 0 skips the local search, so the start's final energy is its starting
    // energy.
    while (steps > 0) {
      if (budget.exhausted()) {
        result.log.push_back(std::string(tag) + "time budget exhausted during local search");
        break;
      }
      poll.ask_now();
      BestPair const best = scan_pairs(tables, w, cache, buffers, options.improvement_tol, budget, poll);
      // No admissible pair lowers the energy beyond the tolerance and the rounding bound, so this
      // start has reached a local minimum.
      if (!best.found) break;
      GeneralizedSwapMove move;
      move.start_index = start_index;
      move.site_a = best.a;
      move.site_b = best.b;
      // The group index is non-negative here, because can_swap_sites accepted only grouped sites.
      move.group_a = tables.groups[static_cast<std::size_t>(tables.group_of_site[best.a])];
      move.group_b = tables.groups[static_cast<std::size_t>(tables.group_of_site[best.b])];
      move.kind_a_before = w.structure.sites[best.a].kind;
      move.kind_b_before = w.structure.sites[best.b].kind;
      buffers.indices[0] = best.a;
      buffers.indices[1] = best.b;
      // The kinds are crossed: site a takes b's former kind, and b takes a's.
      buffers.kinds[0] = move.kind_b_before;
      buffers.kinds[1] = move.kind_a_before;
      buffers.charges[0] = best.charge_a;
      buffers.charges[1] = best.charge_b;
      commit_site_update_state(cache, w.structure, buffers.indices, buffers.kinds, buffers.charges);
      // kind_of_site is swapped separately, keeping the table indices in step with the committed
      // kinds.
      std::swap(w.kind_of_site[best.a], w.kind_of_site[best.b]);
      moves += 1;
      result.accepted_moves += 1;
      move.step = moves;
      move.denrg = best.denrg;
      move.energy_after = energy + best.denrg;
      result.accepted.push_back(std::move(move));
      // The loop ends after `steps` accepted moves.
      if (moves >= steps) break;
      energy = energy + best.denrg;
    }

    // A full Ewald sum, not the sum of accepted deltas, ranks the starts.
    long double const final_energy =
        evaluate_structure_ewald_total(w.structure, options.rg_find_factor, options.chop_level, poll);
    result.starts.push_back(GeneralizedSwapStartSummary{start_index, start_energy, final_energy, moves});
    add_cache_stats(result.cache_stats, cache.stats);
    result.starts_evaluated += 1;
    // The strict comparison keeps the earlier start when two starts reach the same energy.
    if (final_energy < result.best_energy) {
      result.best_energy = final_energy;
      result.best_structure = w.structure;
      std::ostringstream line = classic_stream();
      line << tag << "best start=" << start_index << " energy=" << static_cast<double>(final_energy)
           << " accepted_moves=" << moves;
      result.log.push_back(line.str());
    }
  }
  // True only when no start accepted a single move, including the case where no start ran.
  result.stopped_by_no_improvement = result.accepted_moves == 0;
  return result;
}

}  // namespace zel::solve_steps
