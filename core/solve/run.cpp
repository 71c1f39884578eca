#include "core/solve/run.hpp"

#include "core/solve/solve.hpp"

namespace zel {

RunResult run(RunInput const& input) {
  RunResult result;
  GuideInput guide_input = input.guide;
  // The guide stage answers the same interrupt check as the solve.
  if (!guide_input.options.cancel) guide_input.options.cancel = input.solve.cancel;
  result.guide = guide(guide_input);
  SolveInput solve_input;
  solve_input.ready = result.guide.ready;
  solve_input.options = input.solve;
  solve_input.runtime = input.runtime;
  result.solve = solve(solve_input);
  result.solve.messages.push_back("run() core stub reached");
  return result;
}

}  // namespace zel
