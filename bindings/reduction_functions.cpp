/*
 * Reads per-rank local reduction dictionaries into LocalReductionSummary records and writes merged
 * global results back as dictionaries. wrap_combine_local_reductions reads full summaries with
 * their structures and merges them. The two scalar functions read without structures, cut each
 * summary to its scalars and merge only those. The head and tail writers hold the scalar keys both
 * global outputs share; the full form puts its two structures between them, so the common keys
 * come in the same order in both.
 */
#include "bindings/reduction_functions.hpp"

#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/solve_function.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/cancel_poll.hpp"

namespace zel::bindings {

namespace {

// A missing key and a None value both leave the structure as it was; anything else must be a dict
// and replaces the whole structure, read under the key's own path.
void read_optional_structure(py::dict const& d, char const* key, zel::StructureModel& structure, KeyPath const& at) {
  if (!d.contains(key)) return;
  py::object value = d[key];
  if (value.is_none()) return;
  KeyPath const structure_at = at.key(key);
  structure = read_structure_dict(as_dict(value, structure_at), structure_at);
}

// A template over the global record type, so the full and the scalar-only summaries, which share
// these field names, write identical keys; long double values go through real_to_float.
template <typename Global>
void write_global_scalars_head(py::dict& d, Global const& g) {
  d["world_size"] = py::int_(g.world_size);
  d["contributing_ranks"] = py::int_(g.contributing_ranks);
  d["missing_ranks"] = py::int_(g.missing_ranks);
  d["total_processed_candidates"] = py::int_(g.total_processed_candidates);
  d["total_processed_chunks"] = py::int_(g.total_processed_chunks);
  d["any_has_more"] = py::bool_(g.any_has_more);
  d["any_exhaust_all"] = py::bool_(g.any_exhaust_all);
  d["has_samples"] = py::bool_(g.has_samples);
  d["global_e_min"] = real_to_float(g.global_e_min);
  d["global_e_max"] = real_to_float(g.global_e_max);
  d["which_rank_global_e_min"] = py::int_(g.which_rank_global_e_min);
  d["which_rank_global_e_max"] = py::int_(g.which_rank_global_e_max);
  d["global_e_min_candidate_index"] = py::int_(g.global_e_min_candidate_index);
  d["global_e_max_candidate_index"] = py::int_(g.global_e_max_candidate_index);
  d["global_de_min_swap"] = real_to_float(g.global_de_min_swap);
  d["global_swap_count"] = py::int_(g.global_swap_count);
  d["total_de_min_swap"] = real_to_float(g.total_de_min_swap);
  d["total_swap_count"] = py::int_(g.total_swap_count);
}

// The keys after the structures, which the full form inserts before these.
template <typename Global>
void write_global_scalars_tail(py::dict& d, Global const& g) {
  d["global_best_structure_present"] = py::bool_(g.global_best_structure_present);
  d["global_worst_structure_present"] = py::bool_(g.global_worst_structure_present);
  d["primary_recipe_index"] = py::int_(g.primary_recipe_index);
  d["primary_recipe_consistent"] = py::bool_(g.primary_recipe_consistent);
  d["global_energy_table"] = energy_table_to_dict(g.global_energy_table);
}

}  // namespace

// A missing key keeps the record's default, and a present one of the wrong type raises at its
// path. Without with_structures the structure keys are skipped even when the input carries them.
zel::LocalReductionSummary read_local_reduction_dict(py::dict const& d, bool with_structures, KeyPath const& at) {
  zel::LocalReductionSummary r;
  read_optional_key(d, "rank", r.rank, at);
  read_optional_key(d, "world_size", r.world_size, at);
  read_optional_key(d, "primary_recipe_index", r.primary_recipe_index, at);
  read_optional_key(d, "processed_chunks", r.processed_chunks, at);
  read_optional_key(d, "processed_candidates", r.processed_candidates, at);
  read_optional_key(d, "initial_offset", r.initial_offset, at);
  read_optional_key(d, "next_offset", r.next_offset, at);
  read_optional_key(d, "has_more", r.has_more, at);
  read_optional_key(d, "exhaust_all", r.exhaust_all, at);
  read_optional_key(d, "has_samples", r.has_samples, at);
  read_optional_key(d, "local_e_min", r.local_e_min, at);
  read_optional_key(d, "local_e_max", r.local_e_max, at);
  read_optional_key(d, "local_best_candidate_index", r.local_best_candidate_index, at);
  read_optional_key(d, "local_worst_candidate_index", r.local_worst_candidate_index, at);
  read_optional_key(d, "local_de_min_swap", r.local_de_min_swap, at);
  read_optional_key(d, "local_swap_count", r.local_swap_count, at);
  if (with_structures) {
    read_optional_structure(d, "local_best_structure", r.local_best_structure, at);
    read_optional_structure(d, "local_worst_structure", r.local_worst_structure, at);
  }
  // The presence flags are read whether or not the structures are, so the scalar path still knows
  // which structures existed on each rank.
  read_optional_key(d, "local_best_structure_present", r.local_best_structure_present, at);
  read_optional_key(d, "local_worst_structure_present", r.local_worst_structure_present, at);
  // When present, the table must be a dict; its own keys are optional as well
  // (read_energy_table_dict).
  if (d.contains("local_energy_table")) {
    KeyPath const table_at = at.key("local_energy_table");
    r.local_energy_table = read_energy_table_dict(as_dict(d["local_energy_table"], table_at), table_at);
  }
  read_optional_key(d, "search_fingerprint", r.search_fingerprint, at);
  return r;
}

// Writes the keys of a full local reduction in the same order, less the two structures, so the
// output reads back through read_local_reduction_dict.
py::dict local_reduction_scalars_to_dict(zel::solve_steps::LocalReductionScalars const& s) {
  py::dict d;
  d["rank"] = py::int_(s.rank);
  d["world_size"] = py::int_(s.world_size);
  d["primary_recipe_index"] = py::int_(s.primary_recipe_index);
  d["processed_chunks"] = py::int_(s.processed_chunks);
  d["processed_candidates"] = py::int_(s.processed_candidates);
  d["initial_offset"] = py::int_(s.initial_offset);
  d["next_offset"] = py::int_(s.next_offset);
  d["has_more"] = py::bool_(s.has_more);
  d["exhaust_all"] = py::bool_(s.exhaust_all);
  d["has_samples"] = py::bool_(s.has_samples);
  d["local_e_min"] = real_to_float(s.local_e_min);
  d["local_e_max"] = real_to_float(s.local_e_max);
  d["local_best_candidate_index"] = py::int_(s.local_best_candidate_index);
  d["local_worst_candidate_index"] = py::int_(s.local_worst_candidate_index);
  d["local_de_min_swap"] = real_to_float(s.local_de_min_swap);
  d["local_swap_count"] = py::int_(s.local_swap_count);
  d["local_best_structure_present"] = py::bool_(s.local_best_structure_present);
  d["local_worst_structure_present"] = py::bool_(s.local_worst_structure_present);
  d["local_energy_table"] = energy_table_to_dict(s.local_energy_table);
  d["search_fingerprint"] = py::int_(s.search_fingerprint);
  return d;
}

py::dict wrap_combine_local_reductions(py::list const& inputs) {
  // Ctrl-C ends the reading and the merge of many large inputs: 10^5 of them
  // take seconds. The merge's poll asks before its first input, so that a
  // signal taken at the end of the reading is not held up by the merge.
  std::vector<zel::LocalReductionSummary> const summaries =
      read_dict_items(inputs, KeyPath("inputs"),
                      [](py::dict const& d, KeyPath const& at) { return read_local_reduction_dict(d, true, at); });
  zel::CancelPoll poll = make_python_poll("combine_local_reductions cancelled");
  zel::solve_steps::GlobalReductionSummary const g = zel::solve_steps::combine_local_reductions(summaries, poll);
  py::dict d;
  write_global_scalars_head(d, g);
  // Both structures are written even when their present flags are false, so callers check
  // global_best_structure_present and global_worst_structure_present first.
  d["global_best_structure"] = structure_to_dict(g.global_best_structure);
  d["global_worst_structure"] = structure_to_dict(g.global_worst_structure);
  write_global_scalars_tail(d, g);
  return d;
}

// Structures are not read, since the scalars leave them out; a summary that carries them is
// accepted and they are ignored.
py::dict wrap_extract_local_reduction_scalars(py::dict const& summary) {
  return local_reduction_scalars_to_dict(
      zel::solve_steps::extract_local_reduction_scalars(read_local_reduction_dict(summary, false, KeyPath("summary"))));
}

// Each input is read and cut to scalars inside the per-item reader, so full summaries are never
// held as a list. Unlike the full combine, no cancel poll is made here.
py::dict wrap_combine_local_reduction_scalars(py::list const& inputs) {
  std::vector<zel::solve_steps::LocalReductionScalars> const scalars =
      read_dict_items(inputs, KeyPath("inputs"), [](py::dict const& d, KeyPath const& at) {
        return zel::solve_steps::extract_local_reduction_scalars(read_local_reduction_dict(d, false, at));
      });
  zel::solve_steps::GlobalReductionScalars const g = zel::solve_steps::combine_local_reduction_scalars(scalars);
  py::dict d;
  write_global_scalars_head(d, g);
  write_global_scalars_tail(d, g);
  return d;
}

}  // namespace zel::bindings
