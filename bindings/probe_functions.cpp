/*
 * Offers Python probes that check the swap energy cache's incremental deltas against direct
 * re-evaluation. Each probe reads a priceable ready dict, refuses vacancies that carry charge and
 * any bad chop level, and builds a SwapEnergyCache with a cancel poll. It then prices the
 * structure, asks the cache for the predicted change, applies that change to a copy and prices the
 * copy again. Every figure comes back as a float, together with the cache's counters.
 * swap_cache_stats_to_dict is the full counter set the optimiser bindings also return, and the
 * swap probe trims two keys from it.
 */
#include "bindings/probe_functions.hpp"

#include <cmath>
#include <utility>

#include "bindings/dict_conventions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/charged_vacancies.hpp"
#include "core/model/fail.hpp"
#include "core/model/ready_structure.hpp"

namespace zel::bindings {

namespace {

namespace ss = zel::solve_steps;

// The swap probe's form: the full set without the two per-part incremental
// counters, the others keeping their order.
py::dict swap_probe_stats_to_dict(ss::SwapCacheStats const& stats) {
  // Removing keys from the full dict keeps the others in their insertion order. pop without a
  // default would raise on a missing key, but swap_cache_stats_to_dict sets both keys every time.
  py::dict out = swap_cache_stats_to_dict(stats);
  out.attr("pop")("real_incremental_updates");
  out.attr("pop")("point_incremental_updates");
  return out;
}

}  // namespace

py::dict swap_cache_stats_to_dict(ss::SwapCacheStats const& stats) {
  // Python sees the keys in the order they are inserted here.
  py::dict out;
  out["full_evaluations"] = stats.full_evaluations;
  out["diff_evaluations"] = stats.diff_evaluations;
  out["real_cache_evaluations"] = stats.real_cache_evaluations;
  out["real_incremental_updates"] = stats.real_incremental_updates;
  out["point_cache_evaluations"] = stats.point_cache_evaluations;
  out["point_incremental_updates"] = stats.point_incremental_updates;
  out["recip_cache_evaluations"] = stats.recip_cache_evaluations;
  out["recip_state_rebuilds"] = stats.recip_state_rebuilds;
  out["recip_incremental_updates"] = stats.recip_incremental_updates;
  out["recip_fallback_evaluations"] = stats.recip_fallback_evaluations;
  out["diff_cache_enabled"] = stats.diff_cache_enabled;
  out["real_pair_terms"] = stats.real_pair_terms;
  out["recip_kpoint_terms"] = stats.recip_kpoint_terms;
  return out;
}

py::dict wrap_probe_swap_real_delta(py::dict const& ready_dict, std::uint64_t site_a, std::uint64_t site_b,
                                    int rg_find_factor, long double chop_level) {
  zel::ReadyModel const ready = read_priceable_ready_dict(ready_dict, KeyPath("ready"));
  zel::require_vacancies_without_charge(ready, "probe_swap_real_delta");
  check_chop_level(chop_level, KeyPath("chop_level"));
  // All later pricing works on this structure model and on copies of it.
  zel::StructureModel const before_structure = ss::structure_from_ready(ready);
  // The exchange below indexes the sites directly, so refuse before any work.
  if (site_a >= before_structure.sites.size() || site_b >= before_structure.sites.size()) {
    zel::fail("probe_swap_real_delta: site index is out of range");
  }
  // Ctrl-C ends the cache build of a large cell.
  zel::CancelPoll poll = make_python_poll("probe_swap_real_delta cancelled");
  ss::SwapEnergyCache cache = ss::create_swap_energy_cache(before_structure, rg_find_factor, chop_level, poll);

  long double const before = ss::evaluate_real_energy_from_cache(cache, before_structure);
  long double const before_point = ss::evaluate_point_energy_from_cache(cache, before_structure);
  long double const before_recip = ss::evaluate_recip_energy_from_cache(cache, before_structure);
  // The total adds the same three parts, grouped the same way, as after_total, so the two totals
  // are summed in the same order.
  long double const before_total = before_recip + (before + before_point);

  // Both deltas are priced on the unchanged structure, before the copy below is swapped.
  long double const delta = ss::evaluate_swap_real_delta_from_cache(cache, before_structure, site_a, site_b);
  long double const point_delta = ss::evaluate_swap_point_delta_from_cache(cache, before_structure, site_a, site_b);

  // The swap is made on a copy so that before_structure still matches the charges held in the
  // cache. Both kind and oxidation are exchanged: a site X at +2 and a site Y at −1 become Y at −1
  // and X at +2. When site_a equals site_b the two swaps undo nothing and the copy equals the
  // original.
  zel::StructureModel after_structure = before_structure;
  zel::Site& a = after_structure.sites[site_a];
  zel::Site& b = after_structure.sites[site_b];
  std::swap(a.kind, b.kind);
  std::swap(a.oxidation, b.oxidation);

  // The after energies are taken from the same cache, which was built on the structure before the
  // swap.
  long double const after = ss::evaluate_real_energy_from_cache(cache, after_structure);
  long double const after_point = ss::evaluate_point_energy_from_cache(cache, after_structure);
  // Priced on the structure whose charges the cache still holds.
  long double const recip_delta = ss::evaluate_swap_recip_delta_from_cache(cache, before_structure, site_a, site_b);
  long double const after_recip = ss::evaluate_recip_energy_from_cache(cache, after_structure);
  long double const after_total = after_recip + (after + after_point);

  py::dict out;
  out["before"] = real_to_float(before);
  out["delta"] = real_to_float(delta);
  out["after"] = real_to_float(after);
  // Only the real-space part is predicted this way; the point and reciprocal deltas are returned
  // separately for comparison.
  out["predicted_after"] = real_to_float(before + delta);
  out["before_point"] = real_to_float(before_point);
  out["after_point"] = real_to_float(after_point);
  out["point_delta"] = real_to_float(point_delta);
  out["recip_delta"] = real_to_float(recip_delta);
  out["before_recip"] = real_to_float(before_recip);
  out["after_recip"] = real_to_float(after_recip);
  out["before_total"] = real_to_float(before_total);
  out["after_total"] = real_to_float(after_total);
  out["cache_stats"] = swap_probe_stats_to_dict(cache.stats);
  return out;
}

// Compares three totals for a set of site updates: one predicted from the cache's delta, one from
// a fresh cache built on the updated structure, and one from the first cache after committing the
// update.
py::dict wrap_probe_site_update_delta(py::dict const& ready_dict,
                                      SequenceSnapshot<std::uint64_t> const& changed_indices,
                                      SequenceSnapshot<long double> const& new_oxidation_list,
                                      SequenceSnapshot<std::string> const& new_kind_list, int rg_find_factor,
                                      long double chop_level) {
  std::vector<std::uint64_t> const& indices = changed_indices.values;
  std::vector<long double> const& new_oxidations = new_oxidation_list.values;
  std::vector<std::string> const& new_kinds = new_kind_list.values;
  zel::ReadyModel const ready = read_priceable_ready_dict(ready_dict, KeyPath("ready"));
  zel::require_vacancies_without_charge(ready, "probe_site_update_delta");
  check_chop_level(chop_level, KeyPath("chop_level"));
  KeyPath const oxidations_at("new_oxidations");
  // Each new oxidation is checked at its own item path before any cache work starts.
  for (std::size_t i = 0; i < new_oxidations.size(); ++i) check_charge(new_oxidations[i], oxidations_at.item(i));
  zel::StructureModel const structure = ss::structure_from_ready(ready);

  // Ctrl-C ends the cache builds of a large cell.
  zel::CancelPoll poll = make_python_poll("probe_site_update_delta cancelled");
  ss::SwapEnergyCache cache = ss::create_swap_energy_cache(structure, rg_find_factor, chop_level, poll);
  long double const before_total = ss::evaluate_total_with_cache(cache, structure);
  // Validates the request (lengths, atom count, range, uniqueness) first.
  long double const delta = ss::evaluate_site_update_delta_from_cache(cache, structure, indices, new_oxidations);
  // This length check runs after the delta call, which has already matched the indices against the
  // oxidations.
  if (!new_kinds.empty() && new_kinds.size() != indices.size()) {
    zel::fail("new_kinds must be empty or have the same length as changed_indices");
  }

  zel::StructureModel updated = structure;
  for (size_t i = 0; i < indices.size(); ++i) {
    // Each index is checked again here, before it is used to index the sites of the copy.
    if (indices[i] >= updated.sites.size()) zel::fail("changed site index is out of range");
    zel::Site& site = updated.sites[indices[i]];
    site.oxidation = new_oxidations[i];
    // Kinds are changed only when a kind list was given; otherwise each site keeps its kind and
    // only its oxidation changes.
    if (!new_kinds.empty()) site.kind = new_kinds[i];
  }
  // A cache built from scratch on the updated structure gives a reference total that does not
  // depend on any incremental state; the same poll lets Ctrl-C end this second build.
  ss::SwapEnergyCache fresh = ss::create_swap_energy_cache(updated, rg_find_factor, chop_level, poll);
  long double const after_total = ss::evaluate_total_with_cache(fresh, updated);

  zel::StructureModel committed = structure;
  // Commits the update into the first cache and a copy of the structure, so committed_total tests
  // the cache's updated state. The cache_stats returned below are read after this commit.
  ss::commit_site_update_state(cache, committed, indices, new_kinds, new_oxidations);
  long double const committed_total = ss::evaluate_total_with_cache(cache, committed);

  long double const predicted_after_total = before_total + delta;
  py::dict out;
  out["before_total"] = real_to_float(before_total);
  out["delta"] = real_to_float(delta);
  out["predicted_after_total"] = real_to_float(predicted_after_total);
  out["after_total"] = real_to_float(after_total);
  out["committed_total"] = real_to_float(committed_total);
  // For example, a predicted total of 10.5 and a fresh total of 10.2 give an abs_error of 0.3.
  out["abs_error"] = real_to_float(fabsl(predicted_after_total - after_total));
  out["commit_abs_error"] = real_to_float(fabsl(committed_total - after_total));
  out["cache_stats"] = swap_cache_stats_to_dict(cache.stats);
  return out;
}

}  // namespace zel::bindings
