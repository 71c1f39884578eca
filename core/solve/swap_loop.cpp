#include "core/solve/swap_loop.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/charged_vacancies.hpp"
#include "core/model/ewald.hpp"
#include "core/model/fail.hpp"
#include "core/model/number_text.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace zel::solve_steps {

namespace {

// Log values are rounded to double and printed in the default stream notation.
template <typename... Pieces>
std::string swap_line(Pieces const&... pieces) {
  std::ostringstream line = classic_stream();
  (line << ... << pieces);
  return line.str();
}

double as_double(long double value) { return static_cast<double>(value); }

struct SwapCandidate {
  bool found = false;
  std::size_t a = 0;
  std::size_t b = 0;
  long double denrg = 0.0L;
  long double energy_after = 0.0L;
};

// Each site's kind as a small number, equal numbers for equal kinds: the scan
// compares millions of pairs.
std::vector<std::size_t> number_kinds(StructureModel const& structure) {
  std::vector<std::string> kinds;
  std::vector<std::size_t> numbers;
  numbers.reserve(structure.sites.size());
  for (Site const& site : structure.sites) {
    std::size_t const found =
        static_cast<std::size_t>(std::find(kinds.begin(), kinds.end(), site.kind) - kinds.begin());
    if (found == kinds.size()) kinds.push_back(site.kind);
    numbers.push_back(found);
  }
  return numbers;
}

// Scans one pool for the exchange to commit: the most negative change in mode
// 1, the first negative one in mode 2; ties keep the earliest pair.
SwapCandidate scan_pool(SwapEnergyCache& cache, StructureModel const& structure, std::vector<std::size_t> const& kinds,
                        bool in_sync, std::vector<std::uint64_t> const& pool, long double tracked_total,
                        SwapLoopOptions const& options, CancelPoll& poll, std::vector<std::size_t>& scratch) {
  SwapCandidate candidate;
  long double best = 0.0L;
  // True when the delta of (a, b) decides the scan (mode 2 returns then).
  auto consider = [&](std::size_t a, std::size_t b, long double d) {
    // A change within the rounding of the delta (an exchange of
    // symmetry-equivalent sites) is no improvement: committing it would
    // let the loop walk such exchanges for ever.
    if (d < 0.0L && d < best && -d > swap_delta_rounding_bound(cache, structure, a, b)) {
      candidate = SwapCandidate{true, a, b, d, tracked_total + d};
      best = d;
      return options.mode == 2;
    }
    return false;
  };
  // A priced pair walks its sites' rows of the cache.
  std::size_t const pair_work = cache.site_count + cache.kpoint_weights.size() + 1;
  // Mode 1 prices every pair, so a row's exchanges go two by two over the
  // shared site's rows; mode 2 stops at the first improvement.
  bool const twos = in_sync && options.mode == 1;
  std::vector<std::size_t>& partners = scratch;
  std::size_t const n = pool.size();
  for (std::size_t i = 0; i < n; ++i) {
    poll.ask_now();
    std::size_t const a = static_cast<std::size_t>(pool[i]);
    partners.clear();
    for (std::size_t j = i + 1; j < n; ++j) {
      poll.check();  // a row of a large pool can take seconds
      std::size_t const b = static_cast<std::size_t>(pool[j]);
      if (kinds[a] != kinds[b]) partners.push_back(b);
    }
    std::size_t t = 0;
    if (twos) {
      for (; t + 2 <= partners.size(); t += 2) {
        poll.check(2 * pair_work);
        long double deltas[2];
        evaluate_swap_deltas_in_sync(cache, a, partners[t], partners[t + 1], deltas);
        consider(a, partners[t], deltas[0]);
        consider(a, partners[t + 1], deltas[1]);
      }
    }
    for (; t < partners.size(); ++t) {
      poll.check(pair_work);
      std::size_t const b = partners[t];
      long double const d = in_sync ? evaluate_swap_delta_in_sync(cache, a, b)
                                    : (evaluate_swap_real_delta_from_cache(cache, structure, a, b) +
                                       evaluate_swap_point_delta_from_cache(cache, structure, a, b)) +
                                          evaluate_swap_recip_delta_from_cache(cache, structure, a, b);
      if (consider(a, b, d)) return candidate;
    }
  }
  return candidate;
}

std::string cache_line(SwapCacheStats const& stats) {
  return swap_line("[SWAP] cache diff_enabled=", stats.diff_cache_enabled ? "true" : "false",
                   " full_evaluations=", stats.full_evaluations, " diff_evaluations=", stats.diff_evaluations,
                   " real_incremental_updates=", stats.real_incremental_updates,
                   " point_incremental_updates=", stats.point_incremental_updates,
                   " recip_incremental_updates=", stats.recip_incremental_updates,
                   " real_cache_evals=", stats.real_cache_evaluations,
                   " point_cache_evals=", stats.point_cache_evaluations,
                   " recip_cache_evals=", stats.recip_cache_evaluations);
}

// The final check's full Ewald sum of the view, with what the loop already
// holds of its sites: the real part replayed from a sum of the same sites when
// one was recorded, the reciprocal part from the cache's tables, which hold
// the very phases the sum forms. `fresh` says the cache's structure factors are
// still those summed from the tables as the loop started.
long double full_ewald_total(ReadyModel const& view, StructureModel const& structure, SwapEnergyCache const& cache,
                             bool fresh, EwaldReplay const* replay, SwapLoopOptions const& options, CancelPoll& poll) {
  if (!ewald_sites_are(view, structure)) {
    return evaluate_ready_energy(view, options.rg_find_factor, options.chop_level, poll).total;
  }
  StructureFactorSums const sums = fresh ? StructureFactorSums{cache.structure_factor_cos, cache.structure_factor_sin}
                                         : sum_structure_factors(cache, structure);
  EwaldReplay const none;
  return evaluate_ready_energy(view, options.rg_find_factor, options.chop_level, poll,
                               replay != nullptr ? *replay : none, &sums)
      .total;
}

}  // namespace

SwapLoopResult compute_swap_loop(ReadyModel const& ready, SwapLoopOptions const& options) {
  return compute_swap_loop(ready, options, ReusableSwapCache{});
}

SwapLoopResult compute_swap_loop(ReadyModel const& ready, SwapLoopOptions const& options, ReusableSwapCache reuse) {
  if (options.mode != 1 && options.mode != 2) {
    fail("compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)");
  }
  require_vacancies_without_charge(ready, "compute_swap_loop");
  CanonicalStructureWithPools canonical = materialize_canonical_structure_with_pools(ready);
  SwapLoopResult result;
  result.final_structure = std::move(canonical.structure);
  StructureModel& structure = result.final_structure;
  std::vector<std::vector<std::uint64_t>> const& pools = canonical.pools;

  if (!options.starting_sites.empty()) {
    if (options.starting_sites.size() != structure.sites.size()) {
      fail(
          "compute_swap_loop: starting_sites size does not match the canonical supercell expansion of the "
          "input ReadyModel");
    }
    for (std::size_t i = 0; i < structure.sites.size(); ++i) {
      structure.sites[i].kind = options.starting_sites[i].kind;
      structure.sites[i].oxidation = options.starting_sites[i].oxidation;
    }
    result.log.push_back("[SWAP] using caller-provided starting_sites override");
  }

  CancelPoll poll(options.cancel, "swap loop cancelled");
  SwapEnergyCache own;
  SwapEnergyCache* taken = nullptr;
  if (reuse.cache != nullptr && reuse.built_on != nullptr &&
      swap_energy_cache_fits(*reuse.cache, *reuse.built_on, structure, options.rg_find_factor, options.chop_level)) {
    taken = reuse.cache;
    reset_swap_energy_cache_charges(*taken);
  } else {
    own = create_swap_energy_cache(structure, options.rg_find_factor, options.chop_level, poll);
    taken = &own;
  }
  SwapEnergyCache& cache = *taken;
  if (structure.sites.empty() || pools.empty()) {
    long double const total = evaluate_total_with_cache(cache, structure);
    result.initial_total_energy = total;
    result.final_total_energy = total;
    result.de_min_swap = 0.0L;
    result.stopped_by_no_improvement = true;
    result.cache_stats = cache.stats;
    result.log.push_back("[SWAP] canonical state has no swappable recipe pools; loop is a no-op");
    return result;
  }

  result.initial_total_energy = evaluate_total_with_cache(cache, structure);
  long double tracked_total = result.initial_total_energy;
  // Kept so by every commit: the cache's charges move with the structure's.
  bool const in_sync = swap_cache_in_sync(cache, structure);
  std::vector<std::size_t> kinds = number_kinds(structure);
  std::vector<std::size_t> partners;  // a scan row's sites of other kinds
  result.log.push_back(swap_line("[SWAP] mode=", options.mode, " max_swap=", options.max_swap,
                                 " initial_total_e=", as_double(result.initial_total_energy)));

  for (;;) {
    poll.ask_now();
    if (options.max_swap > 0 && result.swap_count >= options.max_swap) {
      result.stopped_by_max_swap = true;
      result.log.push_back("[SWAP] reached max_swap; stopping");
      break;
    }
    bool committed = false;
    for (std::size_t p = 0; p < pools.size(); ++p) {
      if (pools[p].size() < 2) continue;
      SwapCandidate const chosen =
          scan_pool(cache, structure, kinds, in_sync, pools[p], tracked_total, options, poll, partners);
      if (!chosen.found) continue;
      commit_swap_state(cache, structure, chosen.a, chosen.b);
      Site& site_a = structure.sites[chosen.a];
      Site& site_b = structure.sites[chosen.b];
      std::string kind_a = site_a.kind;
      std::string kind_b = site_b.kind;
      std::swap(site_a.kind, site_b.kind);
      std::swap(site_a.oxidation, site_b.oxidation);
      std::swap(kinds[chosen.a], kinds[chosen.b]);
      int const round = result.swap_count + 1;
      result.log.push_back(swap_line("[SWAP] round=", round, " recipe_index=", p, " sites=(", chosen.a, ",", chosen.b,
                                     ")", " ", kind_a, "<->", kind_b, " denrg=", as_double(chosen.denrg),
                                     " e_after=", as_double(chosen.energy_after)));
      result.committed_swaps.push_back(SwapAcceptance{round, static_cast<int>(p), chosen.a, chosen.b, std::move(kind_a),
                                                      std::move(kind_b), chosen.energy_after, chosen.denrg});
      tracked_total = chosen.energy_after;
      committed = true;
    }
    if (!committed) {
      result.stopped_by_no_improvement = true;
      result.log.push_back("[SWAP] no improving swap in this round; stopping");
      break;
    }
    result.swap_count += 1;
  }

  ReadyModel const view = ready_view_from_structure(structure, options.rg_find_factor);
  long double const full =
      full_ewald_total(view, structure, cache, in_sync && result.committed_swaps.empty(), reuse.replay, options, poll);
  result.log.push_back(swap_line("[SWAP] verify rg=", options.rg_find_factor, " chop=", as_double(options.chop_level),
                                 " incremental=", as_double(tracked_total), " full_ewald=", as_double(full),
                                 " drift=", as_double(tracked_total - full)));
  result.final_total_energy = full;
  result.cache_stats = cache.stats;
  result.de_min_swap = result.final_total_energy - result.initial_total_energy;
  result.log.push_back(cache_line(result.cache_stats));
  return result;
}

}  // namespace zel::solve_steps
