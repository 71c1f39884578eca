/*
 * Runs one solve from a Python input dictionary and returns its result as nested dictionaries.
 * wrap_solve reads and checks the ready model, options and runtime, and decodes the texts the
 * result will carry. It then installs the Python cancel and MPI hooks, runs the core without the
 * GIL, converts the result with the GIL held, and frees the core's result without the GIL. When
 * reading fails, tell_other_ranks_input_failed tells the other ranks before the error is rethrown.
 * The converters mirror the core records key by key, turning long double values into floats
 * through real_to_float.
 */
#include "bindings/solve_function.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/mpi_hooks.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/search_functions.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/solve/solve.hpp"

namespace zel::bindings {

// A text that is not valid UTF-8 would only fail once the result is written,
// after the whole search; decode every text that reaches the result first,
// so the caller gets the same UnicodeDecodeError without losing the solve.
void decode_as_result_would(std::string const& text) { static_cast<void>(py::str(text.data(), text.size())); }

// Each group of texts is decoded only under the condition written beside it. Any text that is not
// valid UTF-8 raises here, before the solve starts.
void decode_result_texts_early(zel::SolveInput const& input) {
  zel::ReadyModel const& ready = input.ready;
  decode_as_result_would(ready.output_prefix);  // titles and labels
  auto const& e = ready.supercell_expansion;
  // With a factor below 1 the atom kinds are skipped; in wrap_solve, read_priceable_ready_dict has
  // already refused that case.
  if (e[0] > 0 && e[1] > 0 && e[2] > 0) {
    for (zel::ReadyAtom const& atom : ready.atoms) decode_as_result_would(atom.kind);
  }
  for (zel::ReadyRecipe const& recipe : ready.recipes) {
    decode_as_result_would(recipe.from);
    for (zel::ReadyRecipeModification const& m : recipe.modifications) {
      // Targets are decoded only for modifications with a positive count whose target is not the
      // text `vac`.
      if (m.count > 0 && m.to != "vac") decode_as_result_would(m.to);
    }
  }
  zel::SolveOptions const& o = input.options;
  // Starting-site kinds are decoded only when the swap loop is on, max_swap is above zero and the
  // seed source is 3.
  if (o.swap_loop_enabled && o.max_swap > 0 && o.swap_loop_seed_source == 3) {
    for (zel::Site const& site : o.swap_loop_starting_sites) decode_as_result_would(site.kind);
  }
}

namespace {

// Each recipe range becomes a dict of recipe_index, start and end, in slice order.
py::dict work_slice_to_dict(zel::WorkSlice const& slice) {
  py::list ranges;
  for (zel::WorkSliceRange const& range : slice.recipe_ranges) {
    py::dict r;
    r["recipe_index"] = py::int_(range.recipe_index);
    r["start"] = py::int_(range.start);
    r["end"] = py::int_(range.end);
    ranges.append(r);
  }
  py::dict d;
  d["integer_job"] = py::bool_(slice.integer_job);
  d["primary_recipe_index"] = py::int_(slice.primary_recipe_index);
  d["world_size"] = py::int_(slice.world_size);
  d["rank"] = py::int_(slice.rank);
  d["has_saturated_jobsize"] = py::bool_(slice.has_saturated_jobsize);
  d["recipe_ranges"] = ranges;
  return d;
}

py::dict first_enumeration_to_dict(zel::FirstEnumeration const& first) {
  py::dict d;
  d["recipe_index"] = py::int_(first.recipe_index);
  d["candidate_index"] = py::int_(first.candidate_index);
  d["candidate_indices"] = to_list(first.candidate_indices);
  d["candidate_labels"] = to_list(first.candidate_labels);
  return d;
}

py::dict window_to_dict(zel::PrimarySliceWindow const& window) {
  py::list candidates;
  for (zel::CandidateWindowEntry const& c : window.candidates) {
    py::dict e;
    e["candidate_index"] = py::int_(c.candidate_index);
    e["candidate_indices"] = to_list(c.candidate_indices);
    e["candidate_labels"] = to_list(c.candidate_labels);
    candidates.append(e);
  }
  py::dict d;
  d["recipe_index"] = py::int_(window.recipe_index);
  d["start_index"] = py::int_(window.start_index);
  d["end_index"] = py::int_(window.end_index);
  d["available_count"] = py::int_(window.available_count);
  d["decoded_count"] = py::int_(window.decoded_count);
  d["requested_offset"] = py::int_(window.requested_offset);
  d["next_offset"] = py::int_(window.next_offset);
  d["has_more"] = py::bool_(window.has_more);
  d["candidates"] = candidates;
  return d;
}

// Unlike wrap_analyze_search_space, this also carries the work slice, the first enumeration and
// the primary window, and writes the log10 count through real_to_float.
py::dict search_space_to_dict(zel::SearchSpaceSummary const& summary) {
  py::list entries;
  for (zel::SearchSpaceEntry const& entry : summary.entries) entries.append(search_space_entry_to_dict(entry));
  py::dict d;
  d["entries"] = entries;
  d["primary_recipe_index"] = py::int_(summary.primary_recipe_index);
  d["total_candidate_count_log10"] = real_to_float(summary.total_candidate_count_log10);
  d["work_slice"] = work_slice_to_dict(summary.work_slice);
  d["first_enumeration"] = first_enumeration_to_dict(summary.first_enumeration);
  d["primary_slice_window"] = window_to_dict(summary.primary_slice_window);
  return d;
}

py::dict window_evaluation_to_dict(zel::WindowEvaluation const& evaluation) {
  // A dictionary per configuration takes seconds for a long walk, so Ctrl-C
  // is answered here as in the walk, from before the first entry on: a
  // signal taken after the walk's last check is not held up.
  zel::CancelPoll poll = make_python_poll("solve cancelled");
  py::list entries;
  for (zel::WindowEvaluationEntry const& entry : evaluation.entries) {
    // Each entry passes its site count plus one, so an entry with no sites still counts as one
    // unit for the poll.
    poll.check(entry.snapshot.structure.sites.size() + 1);
    py::dict e;
    e["candidate_index"] = py::int_(entry.candidate_index);
    e["energy"] = real_to_float(entry.energy);
    e["candidate_indices"] = to_list(entry.candidate_indices);
    e["candidate_labels"] = to_list(entry.candidate_labels);
    e["snapshot"] = candidate_snapshot_to_dict(entry.snapshot);
    entries.append(e);
  }
  py::dict d;
  d["recipe_index"] = py::int_(evaluation.recipe_index);
  d["local_e_min"] = real_to_float(evaluation.local_e_min);
  d["local_e_max"] = real_to_float(evaluation.local_e_max);
  d["local_best_candidate_index"] = py::int_(evaluation.local_best_candidate_index);
  d["local_worst_candidate_index"] = py::int_(evaluation.local_worst_candidate_index);
  d["local_count_total"] = py::int_(evaluation.local_count_total);
  d["entries"] = entries;
  return d;
}

py::dict loop_to_dict(zel::LocalEnumerationLoopSummary const& loop) {
  py::dict d;
  d["initial_offset"] = py::int_(loop.initial_offset);
  d["chunk_limit"] = py::int_(loop.chunk_limit);
  d["max_chunks"] = py::int_(loop.max_chunks);
  d["exhaust_all"] = py::bool_(loop.exhaust_all);
  d["processed_chunks"] = py::int_(loop.processed_chunks);
  d["processed_candidates"] = py::int_(loop.processed_candidates);
  d["next_offset"] = py::int_(loop.next_offset);
  d["has_more"] = py::bool_(loop.has_more);
  return d;
}

// Writes every key read_local_reduction_dict reads, structures included, so a rank's result can go
// back into combine_local_reductions as it stands.
py::dict local_reduction_to_dict(zel::LocalReductionSummary const& r) {
  py::dict d;
  d["rank"] = py::int_(r.rank);
  d["world_size"] = py::int_(r.world_size);
  d["primary_recipe_index"] = py::int_(r.primary_recipe_index);
  d["processed_chunks"] = py::int_(r.processed_chunks);
  d["processed_candidates"] = py::int_(r.processed_candidates);
  d["initial_offset"] = py::int_(r.initial_offset);
  d["next_offset"] = py::int_(r.next_offset);
  d["has_more"] = py::bool_(r.has_more);
  d["exhaust_all"] = py::bool_(r.exhaust_all);
  d["has_samples"] = py::bool_(r.has_samples);
  d["local_e_min"] = real_to_float(r.local_e_min);
  d["local_e_max"] = real_to_float(r.local_e_max);
  d["local_best_candidate_index"] = py::int_(r.local_best_candidate_index);
  d["local_worst_candidate_index"] = py::int_(r.local_worst_candidate_index);
  d["local_de_min_swap"] = real_to_float(r.local_de_min_swap);
  d["local_swap_count"] = py::int_(r.local_swap_count);
  d["local_best_structure"] = structure_to_dict(r.local_best_structure);
  d["local_worst_structure"] = structure_to_dict(r.local_worst_structure);
  d["local_best_structure_present"] = py::bool_(r.local_best_structure_present);
  d["local_worst_structure_present"] = py::bool_(r.local_worst_structure_present);
  d["local_energy_table"] = energy_table_to_dict(r.local_energy_table);
  d["search_fingerprint"] = py::int_(r.search_fingerprint);
  return d;
}

}  // namespace

py::dict energy_table_to_dict(zel::EnergyStats const& table) {
  py::dict d;
  d["count"] = py::int_(table.count);
  d["sum_e"] = real_to_float(table.sum_e);
  d["sum_e2"] = real_to_float(table.sum_e2);
  d["min_e"] = real_to_float(table.min_e);
  d["max_e"] = real_to_float(table.max_e);
  return d;
}

// The five fields are zeroed first, so missing keys read as 0 and not as whatever the record
// starts with: {"count": 3} gives 0 for sum_e, sum_e2, min_e and max_e.
zel::EnergyStats read_energy_table_dict(py::dict const& d, KeyPath const& at) {
  zel::EnergyStats table;
  table.count = 0;
  table.sum_e = table.sum_e2 = table.min_e = table.max_e = 0.0L;
  read_optional_key(d, "count", table.count, at);
  read_optional_key(d, "sum_e", table.sum_e, at);
  read_optional_key(d, "sum_e2", table.sum_e2, at);
  read_optional_key(d, "min_e", table.min_e, at);
  read_optional_key(d, "max_e", table.max_e, at);
  return table;
}

py::dict candidate_snapshot_to_dict(zel::StructureSnapshot const& snapshot) {
  py::dict d;
  d["structure"] = structure_to_dict(snapshot.structure);
  d["energy"] = real_to_float(snapshot.energy);
  d["label"] = py::str(snapshot.label);
  return d;
}

py::dict solve_result_to_dict(zel::SolveResult const& result) {
  py::dict summary;
  summary["global_e_min"] = real_to_float(result.global_e_min);
  summary["global_e_max"] = real_to_float(result.global_e_max);
  summary["total_cpu_time"] = real_to_float(result.total_cpu_time);
  summary["global_count_total"] = py::int_(result.global_count_total);

  py::dict d;
  d["summary"] = summary;
  d["energy_table"] = energy_table_to_dict(result.energy_table);
  d["search_space"] = search_space_to_dict(result.search_space);
  // This conversion polls for Ctrl-C, so converting a result can end in a cancellation error.
  d["window_evaluation"] = window_evaluation_to_dict(result.window_evaluation);
  d["local_enumeration_loop"] = loop_to_dict(result.local_enumeration_loop);
  d["local_reduction"] = local_reduction_to_dict(result.local_reduction);
  d["best"] = candidate_snapshot_to_dict(result.best);
  d["worst"] = candidate_snapshot_to_dict(result.worst);
  d["messages"] = to_list(result.messages);
  return d;
}

// Gives the core a Python cancel callback and the MPI hooks for the runtime's world size;
// wrap_solve and tell_other_ranks_input_failed both call it before entering the core.
void install_python_hooks(zel::SolveOptions& options, zel::ParallelRuntimeOptions const& runtime) {
  options.cancel = make_python_cancel_callback();
  install_mpi_hooks(options, runtime.world_size);
  // The entries' dictionaries (window_evaluation_to_dict) are built while the
  // core's entries are still held: a dictionary of five keys with its lists
  // and snapshot, and per site a dictionary of five keys, its kind (a str of
  // its own, one byte a character) and four floats. Measured as resident
  // memory per entry on rock salt of 32 to 256 sites (2.8 kB + 616 bytes a
  // site in all), less the core's own share.
  options.kept_entry_copy = {2400.0L, 520.0L, 1.0L};
}

// Parses only the options and runtime, so a bad ready dictionary still lets the other ranks be
// told. It joins the first exchange as stopped only when an MPI exchange option is on, and any
// error raised here is swallowed.
void tell_other_ranks_input_failed(py::dict const& input, char const* options_key) {
  try {
    zel::SolveInput known;
    KeyPath const at;
    if (!input.contains(options_key)) return;  // default options exchange nothing
    known.options = parse_solve_options(lookup_dict(input, options_key, at), at.key(options_key));
    if (input.contains("runtime"))
      known.runtime = read_runtime_dict(lookup_dict(input, "runtime", at), at.key("runtime"));
    // With neither adaptive stride sync nor dynamic chunking, the function returns without
    // contacting the other ranks.
    if (!known.options.mpi_adaptive_stride_sync && !known.options.mpi_dynamic_chunking) return;
    install_python_hooks(known.options, known.runtime);
    py::gil_scoped_release release;
    zel::solve_steps::join_first_exchange_as_stopped(known);
  } catch (...) {
    // The input's own error is the one the caller raises.
  }
}

py::dict wrap_solve(py::dict const& input) {
  zel::SolveInput in;
  KeyPath const at;  // the input itself: paths start at its keys
  // Every step that can fail on the input sits inside this try, so any such failure reaches the
  // other ranks before it is rethrown unchanged.
  try {
    in.ready = read_priceable_ready_dict(lookup_dict(input, "ready", at), at.key("ready"));
    if (input.contains("options")) {
      in.options = parse_solve_options(lookup_dict(input, "options", at), at.key("options"));
    }
    if (input.contains("runtime")) {
      in.runtime = read_runtime_dict(lookup_dict(input, "runtime", at), at.key("runtime"));
    }
    decode_result_texts_early(in);  // a call that fails on its input starts no MPI
  } catch (...) {
    tell_other_ranks_input_failed(input, "options");
    throw;
  }
  // Hooks go in only after all reading has succeeded, so a failing input never enters the core
  // with them.
  install_python_hooks(in.options, in.runtime);

  // Only the core call runs without the lock; the hooks take it back for
  // their own duration, and Python errors they raise unwind through here.
  std::optional<zel::SolveResult> result;
  {
    py::gil_scoped_release release;
    // Built in place inside the released block, the result outlives that block through the
    // optional and is converted afterwards with the GIL held.
    result.emplace(zel::solve(in));
  }
  // If conversion raises, unwinding destroys the optional here with the GIL held, skipping the
  // release below.
  py::dict out = solve_result_to_dict(*result);
  {
    py::gil_scoped_release release;
    // Freeing the core's result also happens without the GIL, so other Python threads can run
    // while it is freed.
    result.reset();
  }
  return out;
}

}  // namespace zel::bindings
