// The stride of the time-budget mode: after ten monitoring windows the cost
// of a window is measured and the stride chosen so that walking the whole
// slice at it fits the remaining time.
#pragma once

#include <cstdint>
#include <string>

#include "core/solve/search_space.hpp"
#include "core/solve/solve_state.hpp"

namespace zel::solve_steps {

struct WindowCost {
  long double seconds = 0.0L;  // estimated cost of one window
  std::string cost_model;      // "measured_window", "legacy_secondary_fixed10" or "legacy_secondary_scaled"
};

// The measured per-window time, scaled by the other recipes' sizes when
// `scale` is set (every entry but the work slice's primary recipe, in order).
// Exported for the tests only.
WindowCost scale_window_cost(SearchSpaceSummary const& summary, long double measured_sec, bool scale);

// The stride that walks `available` candidates in `remaining_sec` at
// `cost_sec` per window: 1 when everything fits, saturating at 2^64 - 1.
// Exported for the tests only.
std::uint64_t compute_adaptive_stride(std::uint64_t available, long double remaining_sec, long double cost_sec);

// The time-budget loop of a solve: twenty single-candidate monitoring
// windows, then windows of the current chunk at the adaptive stride, until
// the slice or the budget (seconds) is used up. `legacy`: entered because a
// candidate count overflowed, starting from the option stride.
void run_time_budget_loop(SolveState& state, long double target_sec, bool legacy);

}  // namespace zel::solve_steps
