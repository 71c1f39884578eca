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

// For a rank whose input failed before its solve could start (its ready model
// unread, or its guide failed): meets the other ranks in the first exchange
// they make, as a rank that stops, so that they fail naming it instead of
// waiting for it. Only the options and the runtime of `input` are read; a
// model whose count saturates is not known then, so its time-budget
// exchanges are not met. Errors of the exchange are swallowed: the caller
// raises its own.
void join_first_exchange_as_stopped(SolveInput const& input);

// The image factor and chop level a solve of `ready` prices with: the
// model's, or 1 and 8 for one that is not positive (a NaN chop level too).
int solve_image_factor(ReadyModel const& ready);
long double solve_chop_level(ReadyModel const& ready);

// Refuses a solve of `ready` whose energy cache (the walk's or the swap
// stage's) cannot fit, from the geometry alone: what zel::solve checks before
// its first sum, for run to check before the guide's sums.
void require_solve_cache_memory(ReadyModel const& ready, SolveOptions const& options,
                                ParallelRuntimeOptions const& runtime);

}  // namespace zel::solve_steps
