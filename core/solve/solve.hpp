// The main road of the system: price a ready model, walk this rank's slice
// of its primary recipe window by window, reduce, summarise, swap.
#pragma once

#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/solve_records.hpp"

namespace zel {

// Fails with "solve cancelled" when the cancel hook asks for it; errors of the
// hooks and of the steps pass through. The input changes only through the
// side effects of its hooks.
SolveResult solve(SolveInput const& input);

}  // namespace zel

namespace zel::solve_steps {

// zel::solve reading time from `clock` (an empty clock is the steady clock),
// so that the time-budget mode can be driven by a scripted clock.
// Exported for the tests only.
SolveResult solve_with_clock(SolveInput const& input, SolveClock const& clock);

}  // namespace zel::solve_steps
