#include "bindings/guide_run_functions.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/guide_dicts.hpp"
#include "bindings/solve_function.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/guide/added_ions.hpp"
#include "core/guide/guide.hpp"
#include "core/solve/run.hpp"

namespace zel::bindings {

namespace {

// The texts of the guide input that reach a run's result: the title (the
// ready model's prefix and every label), the kinds of the structure and the
// composition (cell ions, atoms, species counts, messages), and the targets of
// the recipe each such kind uses. Decoding them before the run keeps a long
// solve from being lost to a text that cannot be written afterwards.
void decode_guide_texts_early(zel::GuideInput const& input) {
  decode_as_result_would(input.structure.title);
  std::vector<std::string const*> kinds;
  for (zel::Site const& site : input.structure.sites) kinds.push_back(&site.kind);
  for (zel::CompositionEntry const& entry : input.composition.entries) kinds.push_back(&entry.kind);
  for (std::string const* kind : kinds) {
    decode_as_result_would(*kind);
    for (zel::RecipeSpec const& recipe : input.recipes) {
      if (recipe.from != *kind) continue;
      for (std::string const& to : recipe.to) decode_as_result_would(to);
      break;  // only a kind's first recipe is used
    }
  }
}

// Each item viewed as a sequence of exactly `n` numbers.
template <std::size_t N>
std::array<long double, N> read_number_row(py::handle item, char const* wrong_length, KeyPath const& at) {
  py::sequence const seq = read_sized_sequence(item, N, at, wrong_length);
  std::array<long double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = at_place(at.item(i), [&] { return cast_value<long double>(seq[i]); });
  return out;
}

zel::SymmetryOperation read_operation(py::handle item, KeyPath const& at) {
  py::sequence const rows = read_sized_sequence(item, 3, at, "Each WYC operation must have exactly 3 rows");
  zel::SymmetryOperation operation;
  for (std::size_t r = 0; r < 3; ++r) {
    KeyPath const row_at = at.item(r);
    py::object const row = at_place(row_at, [&] { return py::object(rows[r]); });
    operation.matrix[r] = read_number_row<4>(row, "Each WYC operation row must have exactly 4 columns", row_at);
    check_finite_row(operation.matrix[r], "Operation number", row_at);
  }
  return operation;
}

zel::guide_steps::AddIonsOptions read_add_ions_options(py::dict const& d, KeyPath const& at) {
  zel::guide_steps::AddIonsOptions options;
  read_added_ion_settings(d, options, at);
  read_optional_key(d, "n_random_seeds", options.n_random_seeds, at);
  read_optional_key(d, "random_seed", options.random_seed, at);
  return options;
}

py::dict add_ions_result_to_dict(zel::guide_steps::AddIonsResult const& result) {
  py::list sites;
  for (zel::guide_steps::AddedSite const& site : result.added_sites) {
    py::dict s;
    s["fractional"] = vec3_to_list(site.fractional);
    s["cartesian"] = vec3_to_list(site.cartesian);
    sites.append(s);
  }
  py::list seeds;
  for (auto const& seed : result.chosen_random_seeds) seeds.append(vec3_to_list(seed));
  py::dict d;
  d["added_sites"] = sites;
  d["chosen_random_seeds"] = seeds;
  d["neighbor_distance_max"] = py::float_(static_cast<double>(result.neighbor_distance_max));
  d["log"] = to_list(result.log);
  return d;
}

}  // namespace

// The input itself is the unnamed root: paths start at its keys.
py::dict wrap_guide(py::dict const& input) {
  zel::GuideInput in = read_guide_input_dict(input, KeyPath());
  in.options.cancel = make_python_cancel_callback();  // Ctrl-C ends a long guide
  return guide_result_to_dict(zel::guide(in));
}

py::dict wrap_run(py::dict const& input) {
  zel::RunInput in;
  KeyPath const at;  // the input itself: paths start at its keys
  try {
    in.guide = read_guide_input_dict(lookup_dict(input, "guide", at), at.key("guide"));
    if (input.contains("solve")) in.solve = parse_solve_options(lookup_dict(input, "solve", at), at.key("solve"));
    if (input.contains("runtime")) {
      in.runtime = read_runtime_dict(lookup_dict(input, "runtime", at), at.key("runtime"));
    }
    decode_guide_texts_early(in.guide);
    zel::SolveInput options_only;  // the solve's own texts beyond the guided model
    options_only.options = in.solve;
    decode_result_texts_early(options_only);
  } catch (...) {
    tell_other_ranks_input_failed(input, "solve");
    throw;
  }
  install_python_hooks(in.solve, in.runtime);  // only once the input is known to be usable

  // As in solve: only the core call runs without the lock, and the hooks
  // take it back for their own duration.
  std::optional<zel::RunResult> result;
  {
    py::gil_scoped_release release;
    result.emplace(zel::run(in));
  }
  py::dict const solve = solve_result_to_dict(result->solve);
  py::dict const guide = guide_result_to_dict(result->guide);
  py::dict out;
  out["guide"] = guide;
  out["solve"] = solve;
  {
    py::gil_scoped_release release;
    result.reset();
  }
  return out;
}

py::dict wrap_compute_add_ions(py::dict const& lattice, py::list const& existing_fractional,
                               py::list const& wyc_operations, int n_to_add, py::dict const& options) {
  // A NaN or infinite number would make every position and score NaN.
  KeyPath const lattice_at("lattice");
  zel::Lattice const cell = read_lattice_dict(lattice, lattice_at);
  check_lattice_finite(cell, lattice_at);
  KeyPath const existing_at("existing_fractional");
  std::vector<std::array<long double, 3>> existing;
  for (py::handle item : list_items(existing_fractional, existing_at)) {
    KeyPath const item_at = existing_at.item(existing.size());
    existing.push_back(
        read_number_row<3>(item, "Each existing fractional position must be a length-3 sequence", item_at));
    check_finite_row(existing.back(), "Coordinate", item_at);
  }
  KeyPath const operations_at("wyc_operations");
  std::vector<zel::SymmetryOperation> operations;
  for (py::handle item : list_items(wyc_operations, operations_at)) {
    operations.push_back(read_operation(item, operations_at.item(operations.size())));
  }
  zel::guide_steps::AddIonsOptions add_options = read_add_ions_options(options, KeyPath("options"));
  add_options.cancel = make_python_cancel_callback();  // Ctrl-C ends a long search
  return add_ions_result_to_dict(zel::guide_steps::compute_add_ions(cell, existing, operations, n_to_add, add_options));
}

}  // namespace zel::bindings
