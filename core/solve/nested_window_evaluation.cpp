#include "core/solve/nested_window_evaluation.hpp"

#include "core/solve/search_space.hpp"

namespace zel::solve_steps {

WindowEvaluation evaluate_nested_primary_slice_window(ReadyModel const&, SearchSpaceSummary const& summary, int,
                                                      long double, SwapEnergyCache*, bool, NestedWindowProgress,
                                                      NestedWindowControl const&) {
  WindowEvaluation evaluation;
  evaluation.recipe_index = summary.primary_slice_window.recipe_index;
  return evaluation;
}

WindowEvaluation evaluate_nested_primary_slice_window_literal(ReadyModel const&, SearchSpaceSummary const& summary,
                                                              int, long double, SwapEnergyCache*, bool,
                                                              NestedWindowProgress, NestedWindowControl const&) {
  WindowEvaluation evaluation;
  evaluation.recipe_index = summary.primary_slice_window.recipe_index;
  return evaluation;
}

}  // namespace zel::solve_steps
