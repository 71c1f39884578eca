// The end of a solve: the rank's local reduction, the "[SOLVE] " summary
// lines, the names of the best and worst structures and the swap stage.
#pragma once

#include "core/solve/solve_state.hpp"

namespace zel::solve_steps {

// Turns the state the window loop left into the final result.
void finish_solve(SolveState& state);

}  // namespace zel::solve_steps
