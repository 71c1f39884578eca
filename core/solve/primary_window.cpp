#include "core/solve/primary_window.hpp"

namespace zel::solve_steps {

PrimarySliceWindow build_primary_slice_window(ReadyModel const&, SearchSpaceSummary const&, std::uint64_t, int,
                                              std::uint64_t, bool, std::vector<int>&, std::vector<int>&) {
  return {};
}

}  // namespace zel::solve_steps
