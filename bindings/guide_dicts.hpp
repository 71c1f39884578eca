// Dictionary forms of the guide input and the guide result.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "bindings/dict_conventions.hpp"
#include "core/guide/guide.hpp"
#include "core/model/guide_records.hpp"

namespace zel::bindings {

namespace py = pybind11;

// {values: [{kind, oxidation}, ...]}: `values` by plain lookup, both entry keys required.
zel::ChargeMap read_charges_dict(py::dict const& d, KeyPath const& at);

// `from_kind` wins over the required `from`; `to` is an optional list of texts.
zel::RecipeSpec read_recipe_spec_dict(py::dict const& d, KeyPath const& at);

// structure, composition, charges and recipes must be present (KeyError);
// supercell_expansion (None: not given), symmetry and options are optional.
zel::GuideInput read_guide_input_dict(py::dict const& d, KeyPath const& at);

// The added-ion search's real settings of the guide options and of
// compute_add_ions' options, each optional and refused when not finite (a NaN
// makes every added position or score NaN).
template <typename Options>
void read_added_ion_settings(py::dict const& d, Options& options, KeyPath const& at) {
  read_optional_finite_key(d, "shell_width", options.shell_width, "Shell width", at);
  read_optional_finite_key(d, "wyc_identity_length", options.wyc_identity_length, "WYC identity length", at);
  if (d.contains("abc_weights")) {
    KeyPath const weights_at = at.key("abc_weights");
    options.abc_weights = read_vec3_sequence(d["abc_weights"], weights_at);
    check_finite_row(options.abc_weights, "Weight", weights_at);
  }
}

// A 3x4 operation matrix as three rows of four floats.
py::list matrix_to_list(std::array<std::array<long double, 4>, 3> const& matrix);

// The guide options in reading order; the fixed factor last (0 or below as
// None), left out where the source has no key for it.
py::dict guide_options_to_dict(zel::GuideOptions const& options, bool with_fixed_factor = true);

// The shape read_guide_input_dict reads; supercell_expansion last, None when
// not given, and a fixed factor of 0 or below written as None.
py::dict guide_input_to_dict(zel::GuideInput const& input);

// {ready, diagnostics: {n_atom_config, supercell_expansion, rg_find_factor,
// resolved_assignments, messages}}.
py::dict guide_result_to_dict(zel::GuideResult const& result);

}  // namespace zel::bindings
