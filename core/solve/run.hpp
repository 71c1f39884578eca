// Guide then solve in one call.
#pragma once

#include "core/guide/guide.hpp"
#include "core/model/guide_records.hpp"
#include "core/solve/solve_records.hpp"
#include "core/solve/work_slice.hpp"

namespace zel {

struct RunInput {
  GuideInput guide;
  SolveOptions solve;              // hooks included; copied into the solve
  ParallelRuntimeOptions runtime;  // this rank's block
};

struct RunResult {
  GuideResult guide;  // with the guide's messages
  SolveResult solve;  // its messages end with "run() core stub reached"
};

// Errors of the guide (before any solve) and of the solve pass through; no
// partial result is returned.
RunResult run(RunInput const& input);

}  // namespace zel
