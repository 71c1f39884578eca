/*
 * Runs the swap loop for Python on a ready-model dictionary and an options dictionary, then
 * returns the outcome as a new dictionary. The model is read first, the option keys are laid over
 * the SwapLoopOptions defaults, and compute_swap_loop runs with a cancel hook. The result record
 * is then copied into a ten-key dict, with the committed swaps as a list of dicts.
 */
#include "bindings/swap_loop_function.hpp"

#include "bindings/dict_conventions.hpp"
#include "bindings/probe_functions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "bindings/structure_dicts.hpp"
#include "core/solve/swap_loop.hpp"

namespace zel::bindings {

namespace {

// One committed swap, with its energies narrowed to floats.
py::dict swap_acceptance_to_dict(zel::solve_steps::SwapAcceptance const& swap) {
  py::dict d;
  d["round"] = py::int_(swap.round);
  d["recipe_index"] = py::int_(swap.recipe_index);
  d["site_a_supercell_index"] = py::int_(swap.site_a_supercell_index);
  d["site_b_supercell_index"] = py::int_(swap.site_b_supercell_index);
  d["kind_a_before"] = py::str(swap.kind_a_before);
  d["kind_b_before"] = py::str(swap.kind_b_before);
  d["energy_after"] = real_to_float(swap.energy_after);
  d["denrg"] = real_to_float(swap.denrg);
  return d;
}

}  // namespace

py::dict wrap_compute_swap_loop(py::dict const& ready, py::dict const& options) {
  // The ready dict is read before the options, so an error in the model is raised before any error
  // in the options.
  zel::ReadyModel const model = read_priceable_ready_dict(ready, KeyPath("ready"));
  zel::solve_steps::SwapLoopOptions o;  // mode 1, max_swap 100, rg 1, chop 8
  KeyPath const at("options");
  read_optional_key(options, "mode", o.mode, at);
  read_optional_key(options, "max_swap", o.max_swap, at);
  read_optional_key(options, "rg_find_factor", o.rg_find_factor, at);
  read_optional_chop_level_key(options, o.chop_level, at);
  if (options.contains("starting_sites")) {
    o.starting_sites = read_site_list(options["starting_sites"], at.key("starting_sites"));
  }
  // The hook never requests cancellation; a pending signal leaves compute_swap_loop as
  // error_already_set, and no result dict is built.
  o.cancel = make_python_cancel_callback();  // Ctrl-C ends a long loop

  zel::solve_steps::SwapLoopResult const r = zel::solve_steps::compute_swap_loop(model, o);

  py::list swaps;
  for (auto const& swap : r.committed_swaps) swaps.append(swap_acceptance_to_dict(swap));
  py::dict d;
  // The final structure is written with its sites in kind, oxidation, x, y, z order, unlike the
  // default order used elsewhere.
  d["final_structure"] = structure_to_dict(r.final_structure, SiteKeys::charge_second);
  d["initial_total_energy"] = real_to_float(r.initial_total_energy);
  d["final_total_energy"] = real_to_float(r.final_total_energy);
  d["de_min_swap"] = real_to_float(r.de_min_swap);
  d["swap_count"] = py::int_(r.swap_count);
  d["stopped_by_max_swap"] = py::bool_(r.stopped_by_max_swap);
  d["stopped_by_no_improvement"] = py::bool_(r.stopped_by_no_improvement);
  d["cache_stats"] = swap_cache_stats_to_dict(r.cache_stats);
  d["committed_swaps"] = swaps;
  d["log"] = to_list(r.log);
  return d;
}

}  // namespace zel::bindings
