// Text of a ready file: the ready model with the run settings it does not
// carry itself, as labelled lines.
#pragma once

#include <cstdint>
#include <string>

#include "core/model/records.hpp"

namespace zel {
class CancelPoll;
}

namespace zel::guide_steps {

// Settings written into the ready file beside the model. Flags stay integers
// and are written unchanged, without a range check.
struct ReadyFileWriteOptions {
  int target_cpu_time_sec = 600;         // seconds; written negated when running_index_delta is 0
  std::int64_t running_index_delta = 0;  // 0: use the time budget instead
  int chop_level = 8;                    // replaces the model's own chop level in the text
  int verbose = 0;
  int create_recipe_strict_mode = 0;
  int print_stablest_unstablest = 1;
  int running_index_monitor = 10000;
  int swap = 1;
  int max_swap = 100;
  std::string restart_recipe_filename = "none";
  int n_energy_table_line = 1;
  std::string energy_table_default_line = "-1000000000000000000000000000 0 X";  // written once, unchanged
  std::string output_prefix_suffix = "_001";                                    // appended to the prefix
};

// Reads the model's lattice, atoms, supercell expansion, image factor,
// output prefix and recipes; the last line has no line feed. Fails on a
// label the layout cannot carry (is_writable_label): a kind of an atom or of
// a written recipe that is not one token, an output prefix whose suffix or
// NUL breaks its token, a restart file name that is not one token, an energy
// table line holding a line break or a NUL.
std::string write_ready_file_text(ReadyModel const& ready, ReadyFileWriteOptions const& options);
// The same answering the poll between lines.
std::string write_ready_file_text(ReadyModel const& ready, ReadyFileWriteOptions const& options, CancelPoll& poll);

}  // namespace zel::guide_steps
