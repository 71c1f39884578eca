/*
 * Adds the module's Python functions, each bound to its C++ wrapper, and fixes their Python names,
 * keyword names and default values. Guide, solve and run get no py::arg, so each of them takes its
 * one dictionary by position.
 */
#include "bindings/functions.hpp"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/dict_conventions.hpp"
#include "bindings/guide_run_functions.hpp"
#include "bindings/guide_step_functions.hpp"
#include "bindings/optimiser_functions.hpp"
#include "bindings/probe_functions.hpp"
#include "bindings/reduction_functions.hpp"
#include "bindings/search_functions.hpp"
#include "bindings/solve_function.hpp"
#include "bindings/swap_loop_function.hpp"
#include "bindings/text_format_functions.hpp"
#include "bindings/writer_functions.hpp"

namespace py = pybind11;

namespace zel::bindings {

// Table order; the argument names and defaults are part of each signature.
void register_functions(py::module_& m) {
  // With unnamed arguments these three stay positional, which is why the paths in their dictionary
  // start at its own keys.
  m.def("guide", &wrap_guide);
  m.def("solve", &wrap_solve);
  m.def("run", &wrap_run);
  m.def("parse_guider_text_file", &wrap_parse_guider_text_file);
  m.def("parse_add_sites_monte_carlo_spec", [](std::string const& path) {
    // Each call makes a fresh poll that checks for a pending Python signal while the spec file is
    // parsed, so Ctrl-C can end a long parse; the parsed spec is then written back as a dict.
    zel::CancelPoll poll = make_reader_poll();
    return add_sites_monte_carlo_spec_to_dict(zel::adapter::parse_add_sites_monte_carlo_spec(path, poll));
  });
  // A default value is cast once, at registration, so this one dict object is the default of every
  // call, and anything a wrapper wrote into it would still be there in later calls.
  m.def("run_add_sites_monte_carlo", &wrap_run_add_sites_monte_carlo, py::arg("structure"), py::arg("spec"),
        py::arg("options") = py::dict());
  m.def("parse_guider_text_to_guide_input", &wrap_parse_guider_text_to_guide_input, py::arg("guider_path"),
        py::arg("base_dir") = std::string());
  m.def("parse_guider_text_to_run_input", &wrap_parse_guider_text_to_run_input, py::arg("guider_path"),
        py::arg("base_dir") = std::string());
  m.def("compute_supercell_expansion", &wrap_compute_supercell_expansion, py::arg("lattice"), py::arg("n_atom_config"),
        py::arg("n_target_sites"));
  m.def("compute_recipe_allocation", &wrap_compute_recipe_allocation, py::arg("primitive_cellions"),
        py::arg("target_counts"), py::arg("supercell_exp"), py::arg("strict_no_added_sites"), py::arg("recipes"),
        py::arg("charges"));
  m.def("write_ready_file_text", &wrap_write_ready_file_text, py::arg("ready"), py::arg("options") = py::dict());
  m.def("write_poscar_text", &wrap_write_poscar_text, py::arg("ready"));
  m.def("decode_candidate_assignment", &wrap_decode_candidate_assignment, py::arg("recipe"), py::arg("index"));
  m.def("decode_candidate_assignment_ld", &wrap_decode_candidate_assignment_ld, py::arg("recipe"), py::arg("index"));
  m.def("parse_wyc_file", &wrap_parse_wyc_file, py::arg("path"));
  m.def("compute_add_ions", &wrap_compute_add_ions, py::arg("lattice"), py::arg("existing_fractional"),
        py::arg("wyc_operations"), py::arg("n_to_add"), py::arg("options") = py::dict());
  m.def("parse_wyc_file_to_symmetry_model", &wrap_parse_wyc_file_to_symmetry_model, py::arg("path"),
        py::arg("space_group"));
  m.def("combine_local_reductions", &wrap_combine_local_reductions, py::arg("inputs"));
  m.def("extract_local_reduction_scalars", &wrap_extract_local_reduction_scalars, py::arg("summary"));
  m.def("combine_local_reduction_scalars", &wrap_combine_local_reduction_scalars, py::arg("inputs"));
  // When omitted, the probe settings default to rg_find_factor 1 and chop_level 8.0; in
  // probe_site_update_delta, new_kinds also defaults to an empty list.
  m.def("probe_swap_real_delta", &wrap_probe_swap_real_delta, py::arg("ready"), py::arg("site_a"), py::arg("site_b"),
        py::arg("rg_find_factor") = 1, py::arg("chop_level") = 8.0);
  m.def("probe_site_update_delta", &wrap_probe_site_update_delta, py::arg("ready"), py::arg("changed_indices"),
        py::arg("new_oxidations"), py::arg("new_kinds") = std::vector<std::string>{}, py::arg("rg_find_factor") = 1,
        py::arg("chop_level") = 8.0);
  m.def("analyze_search_space", &wrap_analyze_search_space, py::arg("ready"));
  // Both swap loop functions take an optional options dict, shared across calls like the dict
  // defaults above.
  m.def("compute_generalized_swap_loop", &wrap_compute_generalized_swap_loop, py::arg("ready"),
        py::arg("options") = py::dict());
  m.def("compute_swap_loop", &wrap_compute_swap_loop, py::arg("ready"), py::arg("options") = py::dict());
}

}  // namespace zel::bindings
