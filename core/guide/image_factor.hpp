// Choice of the Ewald image factor: raised from 1 until the total no longer
// changes, unless the options fix it or skip the search.
#pragma once

#include <string>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/guide_records.hpp"
#include "core/model/records.hpp"

namespace zel::guide_steps {

struct RgFindFactorResult {
  EwaldEnergyResult energy;      // evaluation at the chosen factor (zeros when skipped)
  std::vector<std::string> log;  // one Ewald line per evaluation, the chosen one marked " *"
};

// Evaluates with the options' chop level, not the ready model's. Fails when a
// searched total is not a number, since such totals never settle.
RgFindFactorResult optimize_rg_find_factor(ReadyModel const& ready, GuideOptions const& options);

}  // namespace zel::guide_steps
