// The reader of the add-sites Monte Carlo's "solver text" file: a count of
// added kinds, four scalar settings and one line per kind.
#pragma once

#include <string>

#include "core/model/add_sites_spec_records.hpp"
#include "core/model/cancel_poll.hpp"

namespace zel::adapter {

// What the reader found; `present` tells a file that asks for no added
// sites (no count line) from one that does.
struct AddSitesMonteCarloSpecFile {
  bool present = false;  // a count line was found
  int n_add_kind = 0;    // declared number of added kinds
  solve_steps::AddSitesMonteCarloSpec spec;
};

// Reads a solver text file. Throws "Could not open solver text file: " + path
// and the format errors of the file; number conversions throw their own
// std::invalid_argument / std::out_of_range ("stoi", "stold").
AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(std::string const& path);
// `poll` is asked while the file is read.
AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(std::string const& path, CancelPoll& poll);

}  // namespace zel::adapter
