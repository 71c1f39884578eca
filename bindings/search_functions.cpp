/*
 * Offers candidate decoding and search-space analysis to Python. A decode call reads one recipe
 * that uses only `from` and `to` keys, builds its decode plan, decodes the candidate index into
 * per-position group numbers and converts them into parallel `indices` and `labels` lists under
 * one cancel poll. The analysis reads a ready dictionary and converts each recipe's entry in field
 * order.
 */
#include "bindings/search_functions.hpp"

#include <string>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/solve/candidate_decoding.hpp"

namespace zel::bindings {

namespace {

// A pool of tens of millions of sites takes seconds to decode and convert:
// Ctrl-C is answered throughout.
template <typename T>
py::list to_list_polled(std::vector<T> const& values, zel::CancelPoll& poll) {
  py::list out;
  for (T const& value : values) {
    poll.check();
    out.append(py::cast(value));
  }
  return out;
}

// The labels of the positions as one str per label group, each shared by all
// the positions of its group and looked up by the core's rule: tens of
// millions of positions then cost no new objects and no list of texts,
// neither to make nor to free when Ctrl-C unwinds the call.
py::list labels_to_list_polled(zel::solve_steps::RecipeDecodePlan const& plan, std::vector<int> const& indices,
                               zel::CancelPoll& poll) {
  // One slot per label group, indexed by group number and filled the first time that group
  // appears: indices [0, 1, 0, 0] make two str objects and append the first of them three times.
  std::vector<py::object> shared(plan.group_labels.size());
  py::list out;
  for (int const g : indices) {
    poll.check();
    std::string const& label = zel::solve_steps::group_label(plan, g);
    py::object& text = shared[static_cast<std::size_t>(g)];
    if (!text) text = py::str(label);
    out.append(text);
  }
  return out;
}

py::dict decode_result_to_dict(zel::solve_steps::RecipeDecodePlan const& plan, std::vector<int> const& indices,
                               zel::CancelPoll& poll) {
  py::dict out;
  // Both lists walk the same vector, so they have equal length and line up item by item; the
  // shared poll keeps Ctrl-C answered through both passes.
  out["indices"] = to_list_polled(indices, poll);
  out["labels"] = labels_to_list_polled(plan, indices, poll);
  return out;
}

}  // namespace

// With from_and_to_only, `from_kind` and a modification's `kind` are not accepted here.
py::dict wrap_decode_candidate_assignment(py::dict const& recipe_dict, std::uint64_t index) {
  zel::ReadyRecipe const recipe = read_ready_recipe_dict(recipe_dict, RecipeKeys::from_and_to_only, KeyPath("recipe"));
  zel::solve_steps::RecipeDecodePlan const plan = zel::solve_steps::build_recipe_decode_plan(recipe);
  zel::CancelPoll poll = make_python_poll("decode_candidate_assignment cancelled");
  return decode_result_to_dict(plan, zel::solve_steps::decode_candidate_assignment_indices(plan, index, poll), poll);
}

// The same steps as the integer form, with the index passed as a long double to the core's _ld
// decoder.
py::dict wrap_decode_candidate_assignment_ld(py::dict const& recipe_dict, long double index) {
  zel::ReadyRecipe const recipe = read_ready_recipe_dict(recipe_dict, RecipeKeys::from_and_to_only, KeyPath("recipe"));
  zel::solve_steps::RecipeDecodePlan const plan = zel::solve_steps::build_recipe_decode_plan(recipe);
  zel::CancelPoll poll = make_python_poll("decode_candidate_assignment_ld cancelled");
  return decode_result_to_dict(plan, zel::solve_steps::decode_candidate_assignment_indices_ld(plan, index, poll), poll);
}

// Uses read_ready_dict without the pricing checks, so no atoms or coincident sites are refused
// here; cancellation reaches the core through a callback instead of a poll.
py::dict wrap_analyze_search_space(py::dict const& ready_dict) {
  zel::SearchSpaceSummary const summary =
      zel::solve_steps::analyze_search_space(read_ready_dict(ready_dict, KeyPath("ready")),
                                             make_python_cancel_callback());
  py::list entries;
  for (zel::SearchSpaceEntry const& entry : summary.entries) entries.append(search_space_entry_to_dict(entry));
  py::dict out;
  out["total_candidate_count_log10"] = static_cast<double>(summary.total_candidate_count_log10);
  out["primary_recipe_index"] = summary.primary_recipe_index;
  out["entries"] = entries;
  return out;
}

py::dict search_space_entry_to_dict(zel::SearchSpaceEntry const& entry) {
  py::dict out;
  out["from"] = py::str(entry.from);
  out["random_pickup"] = entry.random_pickup;
  out["random_pickup_trial"] = entry.random_pickup_trial;
  out["unchanged_count"] = entry.unchanged_count;
  out["assigned_counts"] = composition_entries_to_list(entry.assigned_counts);
  out["jobsize_u64"] = entry.jobsize_u64;
  out["jobsize_ld"] = static_cast<double>(entry.jobsize_ld);
  out["jobsize_saturated"] = entry.jobsize_saturated;
  out["first_candidate_indices"] = to_list(entry.first_candidate_indices);
  out["first_candidate_labels"] = to_list(entry.first_candidate_labels);
  out["candidate_count_log10"] = static_cast<double>(entry.candidate_count_log10);
  return out;
}

}  // namespace zel::bindings
