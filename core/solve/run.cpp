#include "core/solve/run.hpp"

#include "core/solve/solve.hpp"

namespace zel {

RunResult run(RunInput const& input) {
  RunResult result;
  GuideInput guide_input = input.guide;
  // The guide stage answers the same interrupt check as the solve.
  if (!guide_input.options.cancel) guide_input.options.cancel = input.solve.cancel;
  SolveInput solve_input;
  solve_input.options = input.solve;
  solve_input.runtime = input.runtime;
  // A solve whose energy cache cannot fit is refused before the guide's sums.
  guide_input.options.check_ready = [&solve_input](ReadyModel const& ready) {
    solve_steps::require_solve_cache_memory(ready, solve_input.options, solve_input.runtime);
  };
  try {
    result.guide = guide(guide_input);
  } catch (...) {
    // The other ranks may already wait for this one in the solve's first exchange.
    solve_steps::join_first_exchange_as_stopped(solve_input);
    throw;
  }
  solve_input.ready = result.guide.ready;
  result.solve = solve(solve_input);
  result.solve.messages.push_back("run() core stub reached");
  return result;
}

}  // namespace zel
