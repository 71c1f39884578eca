/*
 * Exposes the guider text and wyc readers to Python. Each wrapper makes a reader poll, runs one
 * core reader with it and copies the returned record into new nested lists and dicts. The guider
 * text is offered at three levels: the raw intermediate, the guide input and the run input. The
 * wyc file is offered either as its raw entries or as a symmetry model for a given space group.
 */
#include "bindings/text_format_functions.hpp"

#include <array>
#include <utility>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/guide_dicts.hpp"
#include "core/adapter/guider_normalisation.hpp"
#include "core/adapter/guider_text.hpp"
#include "core/adapter/wyc.hpp"
#include "core/solve/guider_run_input.hpp"

namespace zel::bindings {
namespace {

// Assigned entry by entry, so a repeated kind keeps its first place and takes the later value.
template <typename Entries, typename KindOf, typename ValueOf>
py::dict kind_map_to_dict(Entries const& entries, KindOf kind_of, ValueOf value_of) {
  py::dict out;
  // Values are narrowed to double. For example, entries O 0.5, Fe 0.3, O 0.2 give {"O": 0.2, "Fe":
  // 0.3}.
  for (auto const& entry : entries) out[py::str(kind_of(entry))] = static_cast<double>(value_of(entry));
  return out;
}

// Each recipe becomes {from, to}, and the line keeps its raw text next to the parsed fields.
py::dict recipe_line_to_dict(zel::adapter::GuiderRecipeLine const& line) {
  py::list recipes;
  for (zel::RecipeSpec const& recipe : line.recipes) {
    py::dict r;
    r["from"] = py::str(recipe.from);
    r["to"] = to_list(recipe.to);
    recipes.append(r);
  }
  py::dict out;
  out["poscar_filename"] = py::str(line.poscar_filename);
  out["output_prefix"] = py::str(line.output_prefix);
  out["space_group"] = line.space_group;
  out["declared_n_recipe"] = line.declared_n_recipe;
  out["recipes"] = recipes;
  out["raw_line"] = py::str(line.raw_line);
  return out;
}

}  // namespace

py::dict wrap_parse_guider_text_file(std::string const& path) {
  zel::CancelPoll poll = make_reader_poll();
  zel::adapter::GuiderTextIntermediate const g = zel::adapter::parse_guider_text_file(path, poll);

  py::list recipe_lines;
  for (zel::adapter::GuiderRecipeLine const& line : g.recipe_lines) recipe_lines.append(recipe_line_to_dict(line));
  py::list sections;
  for (zel::adapter::GuiderSection const& section : g.sections) {
    py::dict s;
    s["header"] = py::str(section.header);
    s["lines"] = to_list(section.lines);
    sections.append(s);
  }
  py::list scalar_fields;
  // Written as a list of {key, value} dicts rather than a single dict, so every pair the reader
  // returned survives in its iteration order.
  for (auto const& [key, value] : g.scalar_fields) {
    py::dict field;
    field["key"] = py::str(key);
    field["value"] = py::str(value);
    scalar_fields.append(field);
  }

  py::dict out;
  out["target_fractions"] = kind_map_to_dict(
      g.target_fractions, [](auto const& e) { return e.kind; }, [](auto const& e) { return e.fraction; });
  out["number_fixed_at"] = py::str(g.number_fixed_at);
  out["n_target_sites"] = g.n_target_sites;
  out["options"] = guide_options_to_dict(g.options, /*with_fixed_factor=*/false);
  out["ion_list"] = kind_map_to_dict(
      g.ion_list, [](auto const& e) { return e.first; }, [](auto const& e) { return e.second; });
  out["recipe_lines"] = recipe_lines;
  out["sections"] = sections;
  out["scalar_fields"] = scalar_fields;
  out["sh_header_for_zel"] = to_list(g.sh_header_for_zel);
  out["sh_header_for_vasp"] = to_list(g.sh_header_for_vasp);
  out["unknown_lines"] = to_list(g.unknown_lines);
  return out;
}

// Nests each added kind with its own neighbour rules; every real is narrowed to double.
py::dict add_sites_monte_carlo_spec_to_dict(zel::adapter::AddSitesMonteCarloSpecFile const& file) {
  py::list added_kinds;
  for (zel::adapter::AddedKindSpec const& added : file.spec.added_kinds) {
    py::list rules;
    for (zel::adapter::NeighborKindSpec const& rule : added.neighbor_kinds) {
      py::dict r;
      r["kind"] = py::str(rule.kind);
      r["doxidation"] = static_cast<double>(rule.doxidation);
      r["dist_min"] = static_cast<double>(rule.dist_min);
      r["dist_max"] = static_cast<double>(rule.dist_max);
      rules.append(r);
    }
    py::dict a;
    a["kind"] = py::str(added.kind);
    a["n_added"] = added.n_added;
    a["oxidation"] = static_cast<double>(added.oxidation);
    a["neighbor_kinds"] = rules;
    added_kinds.append(a);
  }
  py::dict out;
  // present and n_add_kind come from the file record, and every other key comes from its spec.
  out["present"] = file.present;
  out["n_add_kind"] = file.n_add_kind;
  out["add_meshes"] = vec3_to_list(file.spec.add_meshes);
  out["min_distance_between_added_sites"] = static_cast<double>(file.spec.min_distance_between_added_sites);
  out["n_monte_carlo"] = file.spec.n_monte_carlo;
  out["monte_carlo_monitor_index"] = file.spec.monte_carlo_monitor_index;
  out["added_kinds"] = added_kinds;
  return out;
}

py::dict wrap_parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir) {
  zel::CancelPoll poll = make_reader_poll();
  // Returns the same dictionary form that guide_input_to_dict writes for the guide input of the
  // run reader below.
  return guide_input_to_dict(zel::adapter::parse_guider_text_to_guide_input(guider_path, base_dir, poll));
}

py::dict wrap_parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir) {
  zel::CancelPoll poll = make_reader_poll();
  zel::RunInput const input = zel::adapter::parse_guider_text_to_run_input(guider_path, base_dir, poll);
  py::dict runtime;
  // The runtime block is written with the same three keys that read_runtime_dict reads.
  runtime["use_mpi"] = input.runtime.use_mpi;
  runtime["world_size"] = input.runtime.world_size;
  runtime["rank"] = input.runtime.rank;
  py::dict out;
  out["guide"] = guide_input_to_dict(input.guide);
  // Every solve key of an empty dict takes its default, which is what the core filled.
  out["solve"] = py::dict();
  out["runtime"] = runtime;
  return out;
}

py::dict wrap_parse_wyc_file(std::string const& path) {
  zel::CancelPoll poll = make_reader_poll();
  zel::adapter::WycFile const wyc = zel::adapter::parse_wyc_file(path, poll);
  py::list entries;
  for (zel::adapter::WycEntry const& entry : wyc.entries) {
    py::dict e;
    e["label"] = py::str(entry.label);
    // Each entry keeps its label next to its matrix as nested lists.
    e["matrix"] = matrix_to_list(entry.matrix);
    entries.append(e);
  }
  py::dict out;
  out["header_key"] = py::str(wyc.header_key);
  out["declared_n_wyc"] = wyc.declared_n_wyc;
  out["entries"] = entries;
  return out;
}

py::dict wrap_parse_wyc_file_to_symmetry_model(std::string const& path, int space_group) {
  zel::CancelPoll poll = make_reader_poll();
  // The space group is passed through to the core reader, and the dict reports the space_group
  // held by the returned model.
  zel::SymmetryModel const symmetry = zel::adapter::parse_wyc_file_to_symmetry_model(path, space_group, poll);
  py::list operations;
  for (zel::SymmetryOperation const& operation : symmetry.wyc_operations) {
    // Only each operation's matrix is kept; nothing else about the operation is written.
    operations.append(matrix_to_list(operation.matrix));
  }
  py::dict out;
  out["space_group"] = symmetry.space_group;
  out["from_spglib"] = symmetry.from_spglib;
  out["wyc_operations"] = operations;
  return out;
}

}  // namespace zel::bindings
