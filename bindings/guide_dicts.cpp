#include "bindings/guide_dicts.hpp"

#include <array>
#include <string>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/model/fail.hpp"

namespace zel::bindings {

namespace {

zel::CompositionSpec read_composition_dict(py::dict const& d) {
  zel::CompositionSpec composition;
  composition.n_target_sites = require_int_key(d, "n_target_sites");
  read_optional_key(d, "number_fixed_at", composition.number_fixed_at);
  for (py::handle item : lookup_list(d, "entries")) {
    composition.entries.push_back(read_composition_entry_dict(as_dict(item)));
  }
  return composition;
}

// None leaves the expansion not given; anything else must be three positive integers.
void read_supercell_expansion(py::dict const& d, zel::GuideInput& input) {
  if (!d.contains("supercell_expansion")) return;
  py::object const value = d["supercell_expansion"];
  if (value.is_none()) return;
  py::sequence const seq = value;  // not a sequence: the binding library's TypeError
  if (seq.size() != 3) zel::fail("supercell_expansion must be a length-3 sequence");
  input.supercell_expansion_given = true;
  for (std::size_t i = 0; i < 3; ++i) input.supercell_expansion[i] = seq[i].cast<int>();
  for (int r : input.supercell_expansion) {
    if (r < 1) zel::fail("supercell_expansion values must be positive");
  }
}

// A dict holding `matrix`, or the 3x4 matrix itself.
zel::SymmetryOperation read_symmetry_operation(py::handle item) {
  py::object matrix = py::reinterpret_borrow<py::object>(item);
  if (py::isinstance<py::dict>(item)) {
    py::dict const d = py::reinterpret_borrow<py::dict>(item);
    if (!d.contains("matrix")) zel::fail("wyc_operations dict entry must contain `matrix`");
    matrix = d["matrix"];
  }
  py::sequence const rows = matrix;
  if (rows.size() != 3) zel::fail("wyc_operations entry must have exactly 3 rows");
  zel::SymmetryOperation operation;
  for (std::size_t r = 0; r < 3; ++r) {
    py::sequence const row = rows[r];
    if (row.size() != 4) zel::fail("wyc_operations row must have exactly 4 columns");
    for (std::size_t c = 0; c < 4; ++c) operation.matrix[r][c] = row[c].cast<long double>();
  }
  return operation;
}

zel::SymmetryModel read_symmetry_dict(py::dict const& d) {
  zel::SymmetryModel symmetry;
  read_optional_key(d, "space_group", symmetry.space_group);
  read_optional_key(d, "from_spglib", symmetry.from_spglib);
  if (d.contains("wyc_operations")) {
    for (py::handle item : lookup_list(d, "wyc_operations")) {
      symmetry.wyc_operations.push_back(read_symmetry_operation(item));
    }
  }
  return symmetry;
}

zel::GuideOptions read_guide_options_dict(py::dict const& d) {
  zel::GuideOptions options;
  read_optional_key(d, "n_random_seeds", options.n_random_seeds);
  read_optional_key(d, "shell_width", options.shell_width);
  read_optional_key(d, "wyc_identity_length", options.wyc_identity_length);
  if (d.contains("abc_weights")) options.abc_weights = read_vec3_sequence(d["abc_weights"]);
  read_optional_key(d, "chop_level", options.chop_level);
  read_optional_key(d, "target_cpu_time_sec", options.target_cpu_time_sec);
  read_optional_key(d, "strict_no_added_sites", options.strict_no_added_sites);
  read_optional_key(d, "skip_rg_optimization", options.skip_rg_optimization);
  read_optional_key(d, "skip_ewald_evaluation", options.skip_ewald_evaluation);
  if (d.contains("fixed_rg_find_factor")) {
    py::object const value = d["fixed_rg_find_factor"];
    options.fixed_rg_find_factor = value.is_none() ? -1 : value.cast<int>();
  }
  return options;
}

py::list ints_to_list(std::array<int, 3> const& values) {
  py::list out;
  for (int v : values) out.append(v);
  return out;
}

py::dict charges_to_dict(zel::ChargeMap const& charges) {
  py::list values;
  for (auto const& [kind, oxidation] : charges.values) {
    py::dict entry;
    entry["kind"] = py::str(kind);
    entry["oxidation"] = static_cast<double>(oxidation);
    values.append(entry);
  }
  py::dict out;
  out["values"] = values;
  return out;
}

py::dict symmetry_to_dict(zel::SymmetryModel const& symmetry) {
  py::list operations;
  for (zel::SymmetryOperation const& operation : symmetry.wyc_operations) {
    operations.append(matrix_to_list(operation.matrix));
  }
  py::dict out;
  out["space_group"] = symmetry.space_group;
  out["wyc_operations"] = operations;
  out["from_spglib"] = symmetry.from_spglib;
  return out;
}

}  // namespace

py::list matrix_to_list(std::array<std::array<long double, 4>, 3> const& matrix) {
  py::list rows;
  for (auto const& row : matrix) {
    py::list values;
    for (long double v : row) values.append(static_cast<double>(v));
    rows.append(values);
  }
  return rows;
}

py::dict guide_options_to_dict(zel::GuideOptions const& options, bool with_fixed_factor) {
  py::dict out;
  out["n_random_seeds"] = options.n_random_seeds;
  out["shell_width"] = static_cast<double>(options.shell_width);
  out["wyc_identity_length"] = static_cast<double>(options.wyc_identity_length);
  out["abc_weights"] = vec3_to_list(options.abc_weights);
  out["chop_level"] = static_cast<double>(options.chop_level);
  out["target_cpu_time_sec"] = options.target_cpu_time_sec;
  out["strict_no_added_sites"] = options.strict_no_added_sites;
  out["skip_rg_optimization"] = options.skip_rg_optimization;
  out["skip_ewald_evaluation"] = options.skip_ewald_evaluation;
  if (with_fixed_factor) {
    out["fixed_rg_find_factor"] = options.fixed_rg_find_factor <= 0 ? py::object(py::none())
                                                                    : py::object(py::int_(options.fixed_rg_find_factor));
  }
  return out;
}

zel::ChargeMap read_charges_dict(py::dict const& d) {
  zel::ChargeMap charges;
  for (py::handle item : lookup_list(d, "values")) {
    py::dict const entry = as_dict(item);
    std::string kind = require_string_key(entry, "kind");
    long double const oxidation = require_long_double_key(entry, "oxidation");
    charges.values.emplace_back(std::move(kind), oxidation);
  }
  return charges;
}

zel::RecipeSpec read_recipe_spec_dict(py::dict const& d) {
  zel::RecipeSpec recipe;
  if (!read_optional_key(d, "from_kind", recipe.from)) recipe.from = require_string_key(d, "from");
  read_optional_key(d, "to", recipe.to);
  return recipe;
}

zel::GuideInput read_guide_input_dict(py::dict const& d) {
  zel::GuideInput input;
  input.structure = read_structure_dict(lookup_dict(d, "structure"));
  input.composition = read_composition_dict(lookup_dict(d, "composition"));
  input.charges = read_charges_dict(lookup_dict(d, "charges"));
  for (py::handle item : lookup_list(d, "recipes")) input.recipes.push_back(read_recipe_spec_dict(as_dict(item)));
  read_supercell_expansion(d, input);
  if (d.contains("symmetry")) input.symmetry = read_symmetry_dict(lookup_dict(d, "symmetry"));
  if (d.contains("options")) input.options = read_guide_options_dict(lookup_dict(d, "options"));
  return input;
}

py::dict guide_input_to_dict(zel::GuideInput const& input) {
  py::dict composition;
  composition["entries"] = composition_entries_to_list(input.composition.entries);
  composition["n_target_sites"] = input.composition.n_target_sites;
  composition["number_fixed_at"] = py::str(input.composition.number_fixed_at);
  py::list recipes;
  for (zel::RecipeSpec const& recipe : input.recipes) {
    py::dict r;
    r["from"] = py::str(recipe.from);
    r["to"] = to_list(recipe.to);
    recipes.append(r);
  }
  py::dict out;
  out["structure"] = structure_to_dict(input.structure);
  out["composition"] = composition;
  out["charges"] = charges_to_dict(input.charges);
  out["recipes"] = recipes;
  out["symmetry"] = symmetry_to_dict(input.symmetry);
  out["options"] = guide_options_to_dict(input.options);
  out["supercell_expansion"] = input.supercell_expansion_given
                                   ? py::object(ints_to_list(input.supercell_expansion))
                                   : py::object(py::none());
  return out;
}

py::dict guide_result_to_dict(zel::GuideResult const& result) {
  py::list assignments;
  for (zel::RecipeAssignment const& assignment : result.resolved_assignments) {
    py::dict a;
    a["from"] = py::str(assignment.from);
    a["assigned_counts"] = composition_entries_to_list(assignment.assigned_counts);
    assignments.append(a);
  }
  py::dict diagnostics;
  diagnostics["n_atom_config"] = result.n_atom_config;
  diagnostics["supercell_expansion"] = ints_to_list(result.supercell_expansion);
  diagnostics["rg_find_factor"] = result.rg_find_factor;
  diagnostics["resolved_assignments"] = assignments;
  diagnostics["messages"] = to_list(result.messages);
  py::dict out;
  out["ready"] = ready_to_dict(result.ready);
  out["diagnostics"] = diagnostics;
  return out;
}

}  // namespace zel::bindings
