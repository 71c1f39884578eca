// A run input read from a guider text file. It sits with the run because the
// text readers below it cannot see the solve's records.
#pragma once

#include <string>

#include "core/model/cancel_poll.hpp"
#include "core/solve/run.hpp"

namespace zel::adapter {

// The guide input of parse_guider_text_to_guide_input with default solve
// options (no guider key feeds them), no hooks, and a single process of rank 0.
// `poll` is asked while the files are read.
zel::RunInput parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir);
zel::RunInput parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir,
                                             CancelPoll& poll);

}  // namespace zel::adapter
