/*
 * Binds the generalized swap loop and the add-sites Monte Carlo run to Python dictionaries. Each
 * wrapper reads its input dictionaries into core option and spec records through the readers in
 * the anonymous namespace, attaches a cancel callback built from Python's interrupt state, runs
 * the core routine once, and rebuilds the result as a dict of floats, ints, strings and lists.
 * Every reader carries a KeyPath that grows by key and by item index, so a parse error names the
 * place in the nested input where it arose. Any optional key that is absent leaves the value the
 * default-constructed record already holds.
 */
#include "bindings/optimiser_functions.hpp"

#include <cstdint>
#include <string>

#include "bindings/dict_conventions.hpp"
#include "bindings/probe_functions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/adapter/add_sites_spec.hpp"
#include "core/solve/add_sites_monte_carlo.hpp"
#include "core/solve/generalized_swap_loop.hpp"

namespace zel::bindings {

namespace {

namespace ss = zel::solve_steps;

// Reads one site group rule: name, source_kind and allowed are required, and site_indices is
// optional, so the rule keeps an empty index list when that key is absent.
ss::GeneralizedSiteGroupRule read_site_group_rule_dict(py::dict const& d, KeyPath const& at) {
  ss::GeneralizedSiteGroupRule rule;
  rule.name = require_string_key(d, "name", at);
  rule.source_kind = require_string_key(d, "source_kind", at);
  KeyPath const allowed_at = at.key("allowed");
  for (py::handle kind : list_items(lookup_key(d, "allowed", at), allowed_at)) {
    // The vector's size before the push is the index of the element being read, so a bad third
    // entry is reported at item 2 of allowed.
    rule.allowed.push_back(cast_at<std::string>(kind, allowed_at.item(rule.allowed.size())));
  }
  if (d.contains("site_indices")) {
    KeyPath const indices_at = at.key("site_indices");
    for (py::handle index : list_items(d["site_indices"], indices_at)) {
      // Each index must cast to an unsigned 64-bit integer; a negative or non-integer entry fails
      // at its own item path.
      rule.site_indices.push_back(cast_at<std::uint64_t>(index, indices_at.item(rule.site_indices.size())));
    }
  }
  return rule;
}

ss::GeneralizedElementCharge read_element_charge_dict(py::dict const& d, KeyPath const& at) {
  ss::GeneralizedElementCharge entry;
  // Both keys are required; the oxidation goes through the charge reader rather than a plain cast.
  entry.kind = require_string_key(d, "kind", at);
  entry.oxidation = require_charge_key(d, "oxidation", at);
  return entry;
}

ss::GeneralizedSiteCharge read_site_charge_dict(py::dict const& d, KeyPath const& at) {
  ss::GeneralizedSiteCharge entry;
  entry.kind = require_string_key(d, "kind", at);
  entry.site_group = require_string_key(d, "site_group", at);
  entry.oxidation = require_charge_key(d, "oxidation", at);
  return entry;
}

// Each scalar key is read only when present, so a partial options dict overrides just the fields
// it names. The three list keys are parsed element by element into vectors of records, and the
// whole list is replaced when the key is given.
ss::GeneralizedSwapOptions read_generalized_swap_options(py::dict const& options, KeyPath const& at) {
  ss::GeneralizedSwapOptions o;  // the Python defaults
  read_optional_key(options, "number_starts", o.number_starts, at);
  read_optional_key(options, "start_index_offset", o.start_index_offset, at);
  read_optional_key(options, "start_index_stride", o.start_index_stride, at);
  read_optional_key(options, "max_steps_per_start", o.max_steps_per_start, at);
  read_optional_key(options, "random_shuffle_steps", o.random_shuffle_steps, at);
  read_optional_key(options, "rg_find_factor", o.rg_find_factor, at);
  // The chop level has its own reader, which takes no key name, unlike the other scalars.
  read_optional_chop_level_key(options, o.chop_level, at);
  read_optional_key(options, "improvement_tol", o.improvement_tol, at);
  read_optional_key(options, "time_budget_sec", o.time_budget_sec, at);
  read_optional_key(options, "seed", o.seed, at);
  if (options.contains("site_groups")) {
    o.site_groups = read_dict_items(options["site_groups"], at.key("site_groups"), read_site_group_rule_dict);
  }
  if (options.contains("element_charges")) {
    o.element_charges =
        read_dict_items(options["element_charges"], at.key("element_charges"), read_element_charge_dict);
  }
  if (options.contains("site_charges")) {
    o.site_charges = read_dict_items(options["site_charges"], at.key("site_charges"), read_site_charge_dict);
  }
  return o;
}

// Converts one start's summary; energies pass through real_to_float, and counts and indices become
// Python ints.
py::dict start_summary_to_dict(ss::GeneralizedSwapStartSummary const& start) {
  py::dict d;
  d["start_index"] = py::int_(start.start_index);
  d["initial_energy"] = real_to_float(start.initial_energy);
  d["final_energy"] = real_to_float(start.final_energy);
  d["accepted_moves"] = py::int_(start.accepted_moves);
  return d;
}

// One accepted swap: the two sites, their groups, the kinds they held before the move, the energy
// change and the energy after it.
py::dict move_to_dict(ss::GeneralizedSwapMove const& move) {
  py::dict d;
  d["start_index"] = py::int_(move.start_index);
  d["step"] = py::int_(move.step);
  d["site_a"] = py::int_(move.site_a);
  d["site_b"] = py::int_(move.site_b);
  d["group_a"] = py::str(move.group_a);
  d["group_b"] = py::str(move.group_b);
  d["kind_a_before"] = py::str(move.kind_a_before);
  d["kind_b_before"] = py::str(move.kind_b_before);
  d["denrg"] = real_to_float(move.denrg);
  d["energy_after"] = real_to_float(move.energy_after);
  return d;
}

// All four keys are required; the distance bounds are read as long double.
zel::adapter::NeighborKindSpec read_neighbor_kind_dict(py::dict const& d, KeyPath const& at) {
  zel::adapter::NeighborKindSpec rule;
  rule.kind = require_string_key(d, "kind", at);
  rule.doxidation = require_charge_key(d, "doxidation", at);
  rule.dist_min = require_long_double_key(d, "dist_min", at);
  rule.dist_max = require_long_double_key(d, "dist_max", at);
  return rule;
}

zel::adapter::AddedKindSpec read_added_kind_dict(py::dict const& d, KeyPath const& at) {
  zel::adapter::AddedKindSpec added;
  added.kind = require_string_key(d, "kind", at);
  added.n_added = require_int_key(d, "n_added", at);
  added.oxidation = require_charge_key(d, "oxidation", at);
  // neighbor_kinds is a required list, and each element is read by read_neighbor_kind_dict under a
  // path extended by that key.
  added.neighbor_kinds =
      read_dict_items(lookup_list(d, "neighbor_kinds", at), at.key("neighbor_kinds"), read_neighbor_kind_dict);
  return added;
}

// The shape parse_add_sites_monte_carlo_spec writes; its extra keys are ignored.
ss::AddSitesMonteCarloSpec read_add_sites_monte_carlo_spec_dict(py::dict const& d, KeyPath const& at) {
  ss::AddSitesMonteCarloSpec spec;
  spec.add_meshes = read_vec3_sequence(lookup_key(d, "add_meshes", at), at.key("add_meshes"));
  // A NaN distance would admit every placement as if no distance were asked.
  spec.min_distance_between_added_sites =
      require_finite_key(d, "min_distance_between_added_sites", "Minimum distance", at);
  // Both counts are required integers, with no default when the key is missing.
  spec.n_monte_carlo = require_int_key(d, "n_monte_carlo", at);
  spec.monte_carlo_monitor_index = require_int_key(d, "monte_carlo_monitor_index", at);
  spec.added_kinds = read_dict_items(lookup_list(d, "added_kinds", at), at.key("added_kinds"), read_added_kind_dict);
  return spec;
}

}  // namespace

// Parses the ready model first, so a dict that cannot be priced fails before any option is read.
// The core loop then runs with the interrupt lock held, and its result is copied into Python
// containers.
py::dict wrap_compute_generalized_swap_loop(py::dict const& ready, py::dict const& options) {
  zel::ReadyModel const model = read_priceable_ready_dict(ready, KeyPath("ready"));
  ss::GeneralizedSwapOptions o = read_generalized_swap_options(options, KeyPath("options"));
  o.cancel = make_python_cancel_callback();  // Ctrl-C ends a long loop

  // The cancel callback is assigned after parsing, so whatever the options dict holds cannot
  // replace it.
  ss::GeneralizedSwapResult const r = ss::compute_generalized_swap_loop(model, o);

  py::list starts;
  // Starts and accepted moves keep the order in which the core result lists them.
  for (auto const& start : r.starts) starts.append(start_summary_to_dict(start));
  py::list accepted;
  for (auto const& move : r.accepted) accepted.append(move_to_dict(move));
  py::dict d;
  d["best_structure"] = structure_to_dict(r.best_structure);
  d["initial_energy"] = real_to_float(r.initial_energy);
  d["best_energy"] = real_to_float(r.best_energy);
  d["starts_evaluated"] = py::int_(r.starts_evaluated);
  d["accepted_moves"] = py::int_(r.accepted_moves);
  d["stopped_by_no_improvement"] = py::bool_(r.stopped_by_no_improvement);
  // to_list copies the vector of group names, one per site in site order.
  d["group_by_site"] = to_list(r.group_by_site);
  d["cache_stats"] = swap_cache_stats_to_dict(r.cache_stats);
  d["starts"] = starts;
  d["accepted"] = accepted;
  d["log"] = to_list(r.log);
  return d;
}

// Reads the structure and spec in that order, so a bad structure is reported before any spec
// error.
py::dict wrap_run_add_sites_monte_carlo(py::dict const& structure, py::dict const& spec, py::dict const& options) {
  zel::StructureModel const input = read_structure_dict(structure, KeyPath("structure"));
  ss::AddSitesMonteCarloSpec const s = read_add_sites_monte_carlo_spec_dict(spec, KeyPath("spec"));
  // A call that runs no trial prices nothing and returns its input as given.
  if (ss::add_sites_monte_carlo_runs_trials(s)) check_fractional_structure_can_be_priced(input, KeyPath("structure"));
  ss::AddSitesMonteCarloOptions o;  // seed 0, rg 1, chop 8
  KeyPath const options_at("options");
  // Only three option keys are read; any other key in the options dict is ignored.
  read_optional_key(options, "random_seed", o.random_seed, options_at);
  read_optional_key(options, "rg_find_factor", o.rg_find_factor, options_at);
  read_optional_chop_level_key(options, o.chop_level, options_at);
  o.cancel = make_python_cancel_callback();

  ss::AddSitesMonteCarloResult const r = ss::run_add_sites_monte_carlo(input, s, o);

  py::dict d;
  // The success flag and both trial counts pass through unchanged from the core result.
  d["success"] = py::bool_(r.success);
  d["best_structure"] = structure_to_dict(r.best_structure);
  d["best_energy"] = real_to_float(r.best_energy);
  d["accepted_trials"] = py::int_(r.accepted_trials);
  d["attempted_trials"] = py::int_(r.attempted_trials);
  d["log"] = to_list(r.log);
  return d;
}

}  // namespace zel::bindings
