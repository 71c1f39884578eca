/*
 * Converts the guide's input between Python dicts and core model structs, and writes the guide's
 * result back as a dict. read_guide_input_dict reads the required structure, composition, charges
 * and recipes, then the optional supercell expansion, symmetry and options. It hands each reader
 * the KeyPath of its value, so an error names where the value sat. An absent optional key keeps
 * the struct's default. The writers turn extended-precision reals into the nearest double.
 */
#include "bindings/guide_dicts.hpp"

#include <array>
#include <string>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/structure_dicts.hpp"

namespace zel::bindings {

namespace {

zel::CompositionSpec read_composition_dict(py::dict const& d, KeyPath const& at) {
  zel::CompositionSpec composition;
  // A missing n_target_sites raises "Missing required key", while a missing entries list raises
  // KeyError from lookup_list; each entry's errors name composition.entries[i].
  composition.n_target_sites = require_int_key(d, "n_target_sites", at);
  read_optional_key(d, "number_fixed_at", composition.number_fixed_at, at);
  composition.entries = read_dict_items(lookup_list(d, "entries", at), at.key("entries"), read_composition_entry_dict);
  return composition;
}

// None leaves the expansion not given; anything else must be three positive integers.
void read_supercell_expansion(py::dict const& d, zel::GuideInput& input, KeyPath const& at) {
  if (!d.contains("supercell_expansion")) return;
  py::object const value = d["supercell_expansion"];
  // Both an absent key and None leave supercell_expansion_given false and the array as it was.
  if (value.is_none()) return;
  KeyPath const expansion_at = at.key("supercell_expansion");
  py::sequence const seq =
      read_sized_sequence(value, 3, expansion_at, "supercell_expansion must be a length-3 sequence");
  // The flag is set before the casts, but a failing cast throws out of read_guide_input_dict, so
  // no half-read input is returned.
  input.supercell_expansion_given = true;
  for (std::size_t i = 0; i < 3; ++i) {
    input.supercell_expansion[i] = at_place(expansion_at.item(i), [&] { return cast_value<int>(seq[i]); });
  }
  // The check runs after all three casts, so [2, 0, 1] fails naming supercell_expansion as a
  // whole, not its item [1].
  for (int r : input.supercell_expansion) {
    if (r < 1) fail_at(expansion_at, "supercell_expansion values must be positive");
  }
}

// A dict holding `matrix`, or the 3x4 matrix itself.
zel::SymmetryOperation read_symmetry_operation(py::handle item, KeyPath const& at) {
  py::object matrix = py::reinterpret_borrow<py::object>(item);
  KeyPath const matrix_at = at.key("matrix");
  bool const in_dict = py::isinstance<py::dict>(item);
  if (in_dict) {
    py::dict const d = py::reinterpret_borrow<py::dict>(item);
    if (!d.contains("matrix")) fail_at(at, "wyc_operations dict entry must contain `matrix`");
    matrix = d["matrix"];
  }
  // Paths follow the form given: at wyc_operations[0], the second row of a {"matrix": ...} entry
  // is symmetry.wyc_operations[0].matrix[1], and of a bare 3x4 list it is
  // symmetry.wyc_operations[0][1].
  KeyPath const& rows_at = in_dict ? matrix_at : at;
  py::sequence const rows = read_sized_sequence(matrix, 3, rows_at, "wyc_operations entry must have exactly 3 rows");
  zel::SymmetryOperation operation;
  for (std::size_t r = 0; r < 3; ++r) {
    KeyPath const row_at = rows_at.item(r);
    // Indexing the sequence may run its own __getitem__, so the fetch is wrapped too, so that its
    // error names the row.
    py::object const row_value = at_place(row_at, [&] { return py::object(rows[r]); });
    py::sequence const row =
        read_sized_sequence(row_value, 4, row_at, "wyc_operations row must have exactly 4 columns");
    for (std::size_t c = 0; c < 4; ++c) {
      operation.matrix[r][c] = at_place(row_at.item(c), [&] { return cast_value<long double>(row[c]); });
    }
    // Each number is checked after the whole row is cast, and an error names row_at[c], e.g.
    // ...matrix[1][3].
    check_finite_row(operation.matrix[r], "Operation number", row_at);
  }
  return operation;
}

zel::SymmetryModel read_symmetry_dict(py::dict const& d, KeyPath const& at) {
  zel::SymmetryModel symmetry;
  read_optional_key(d, "space_group", symmetry.space_group, at);
  read_optional_key(d, "from_spglib", symmetry.from_spglib, at);
  if (d.contains("wyc_operations")) {
    KeyPath const operations_at = at.key("wyc_operations");
    std::size_t index = 0;
    // The operations are walked from a snapshot, so code that runs while one item is read cannot
    // change the list being walked.
    for (py::handle item : list_items(lookup_key(d, "wyc_operations", at), operations_at)) {
      symmetry.wyc_operations.push_back(read_symmetry_operation(item, operations_at.item(index++)));
    }
  }
  return symmetry;
}

zel::GuideOptions read_guide_options_dict(py::dict const& d, KeyPath const& at) {
  zel::GuideOptions options;
  read_optional_key(d, "n_random_seeds", options.n_random_seeds, at);
  read_added_ion_settings(d, options, at);
  read_optional_chop_level_key(d, options.chop_level, at);
  read_optional_key(d, "target_cpu_time_sec", options.target_cpu_time_sec, at);
  read_optional_key(d, "strict_no_added_sites", options.strict_no_added_sites, at);
  read_optional_key(d, "skip_rg_optimization", options.skip_rg_optimization, at);
  read_optional_key(d, "skip_ewald_evaluation", options.skip_ewald_evaluation, at);
  // None becomes -1, which guide_options_to_dict writes back as None; an integer is cast, and its
  // error names fixed_rg_find_factor.
  if (d.contains("fixed_rg_find_factor")) {
    py::object const value = d["fixed_rg_find_factor"];
    options.fixed_rg_find_factor = value.is_none() ? -1 : cast_at<int>(value, at.key("fixed_rg_find_factor"));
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
    // The extended-precision oxidation is narrowed to the nearest double.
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

// Rows and columns keep the matrix's 3x4 layout, each number narrowed to the nearest double;
// read_symmetry_operation accepts this bare form back.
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
  // fixed_rg_find_factor is written only when with_fixed_factor is set, and any value of 0 or
  // below, such as the -1 that a None was read as, is written as None.
  if (with_fixed_factor) {
    out["fixed_rg_find_factor"] =
        options.fixed_rg_find_factor <= 0 ? py::object(py::none()) : py::object(py::int_(options.fixed_rg_find_factor));
  }
  return out;
}

zel::ChargeMap read_charges_dict(py::dict const& d, KeyPath const& at) {
  zel::ChargeMap charges;
  charges.values = read_dict_items(lookup_list(d, "values", at), at.key("values"),
                                   [](py::dict const& entry, KeyPath const& entry_at) {
                                     // Each entry needs a kind text and a finite oxidation;
                                     // entries keep their list order, and an entry's errors name
                                     // charges.values[i].
                                     std::string kind = require_string_key(entry, "kind", entry_at);
                                     long double const oxidation = require_charge_key(entry, "oxidation", entry_at);
                                     return std::pair(std::move(kind), oxidation);
                                   });
  return charges;
}

zel::RecipeSpec read_recipe_spec_dict(py::dict const& d, KeyPath const& at) {
  zel::RecipeSpec recipe;
  // from_kind wins over from when both are present; with neither, the error is "Missing required
  // key: from". The writer writes only from.
  if (!read_optional_key(d, "from_kind", recipe.from, at)) recipe.from = require_string_key(d, "from", at);
  read_optional_key(d, "to", recipe.to, at);
  return recipe;
}

zel::GuideInput read_guide_input_dict(py::dict const& d, KeyPath const& at) {
  zel::GuideInput input;
  // The four required sections are read in this order, and the first missing one raises KeyError
  // from its lookup.
  input.structure = read_structure_dict(lookup_dict(d, "structure", at), at.key("structure"));
  input.composition = read_composition_dict(lookup_dict(d, "composition", at), at.key("composition"));
  input.charges = read_charges_dict(lookup_dict(d, "charges", at), at.key("charges"));
  input.recipes = read_dict_items(lookup_list(d, "recipes", at), at.key("recipes"), read_recipe_spec_dict);
  read_supercell_expansion(d, input, at);
  // Without symmetry or options, the defaults of GuideInput stay.
  if (d.contains("symmetry")) input.symmetry = read_symmetry_dict(lookup_dict(d, "symmetry", at), at.key("symmetry"));
  if (d.contains("options")) input.options = read_guide_options_dict(lookup_dict(d, "options", at), at.key("options"));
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
  // The key is None when no expansion was given, which read_supercell_expansion reads back as not
  // given.
  out["supercell_expansion"] =
      input.supercell_expansion_given ? py::object(ints_to_list(input.supercell_expansion)) : py::object(py::none());
  return out;
}

// The result becomes ready, the ready structure as a dict, and diagnostics, which hold the
// result's expansion, rg_find_factor, atom count, resolved recipe assignments and messages.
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
