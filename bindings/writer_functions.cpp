/*
 * Exposes the ready-file and POSCAR text writers to Python. Each wrapper turns the Python ready
 * dictionary into a ReadyModel, reads writer options where the writer takes them, and builds a
 * cancel poll. It then hands these to the core writer and returns that writer's text unchanged.
 * The poll is a local that each core writer receives for the length of its call.
 */
#include "bindings/writer_functions.hpp"

#include <cstdint>

#include "bindings/dict_conventions.hpp"
#include "bindings/ready_dicts.hpp"
#include "bindings/solve_options.hpp"
#include "core/guide/poscar_writer.hpp"
#include "core/guide/ready_file_writer.hpp"
#include "core/model/cancel_poll.hpp"

namespace zel::bindings {

// Each lookup is given `at`, the path that the wrapper below sets to "options", so any message
// about a key can name where that key was read.
zel::guide_steps::ReadyFileWriteOptions read_ready_file_write_options_dict(py::dict const& d, KeyPath const& at) {
  zel::guide_steps::ReadyFileWriteOptions o;
  read_optional_key(d, "target_cpu_time_sec", o.target_cpu_time_sec, at);
  read_optional_key(d, "running_index_delta", o.running_index_delta, at);
  read_optional_key(d, "chop_level", o.chop_level, at);
  read_optional_key(d, "verbose", o.verbose, at);
  read_optional_key(d, "create_recipe_strict_mode", o.create_recipe_strict_mode, at);
  read_optional_key(d, "print_stablest_unstablest", o.print_stablest_unstablest, at);
  read_optional_key(d, "running_index_monitor", o.running_index_monitor, at);
  read_optional_key(d, "swap", o.swap, at);
  read_optional_key(d, "max_swap", o.max_swap, at);
  read_optional_key(d, "restart_recipe_filename", o.restart_recipe_filename, at);
  read_optional_key(d, "n_energy_table_line", o.n_energy_table_line, at);
  read_optional_key(d, "energy_table_default_line", o.energy_table_default_line, at);
  read_optional_key(d, "output_prefix_suffix", o.output_prefix_suffix, at);
  return o;
}

std::string wrap_write_ready_file_text(py::dict const& ready_dict, py::dict const& options_dict) {
  // The ready dictionary is converted under the path "ready", so a malformed ready dictionary
  // fails before the options dictionary is looked at.
  zel::ReadyModel const ready = read_ready_dict(ready_dict, KeyPath("ready"));
  zel::guide_steps::ReadyFileWriteOptions const options =
      read_ready_file_write_options_dict(options_dict, KeyPath("options"));
  // Ctrl-C ends the text of a large model.
  zel::CancelPoll poll = make_python_poll("write_ready_file_text cancelled");
  // The poll is passed by reference and outlives the call, since it is a local of this wrapper.
  return zel::guide_steps::write_ready_file_text(ready, options, poll);
}

std::string wrap_write_poscar_text(py::dict const& ready_dict) {
  zel::ReadyModel const ready = read_ready_dict(ready_dict, KeyPath("ready"));
  // The POSCAR writer takes no options. Its poll carries its own message, so a cancellation names
  // which writer was stopped.
  zel::CancelPoll poll = make_python_poll("write_poscar_text cancelled");
  return zel::guide_steps::write_poscar_text(ready, poll);
}

}  // namespace zel::bindings
