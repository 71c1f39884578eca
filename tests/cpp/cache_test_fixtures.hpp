// Checks shared by the tests of the energy cache's pricing paths.
#pragma once

#include <gtest/gtest.h>

#include "core/model/swap_energy_cache.hpp"

namespace zel::cache_test {

// The counters that two ways of pricing the same changes must move alike.
inline void expect_same_counters(solve_steps::SwapCacheStats const& a, solve_steps::SwapCacheStats const& b) {
  EXPECT_EQ(a.diff_evaluations, b.diff_evaluations);
  EXPECT_EQ(a.real_incremental_updates, b.real_incremental_updates);
  EXPECT_EQ(a.point_incremental_updates, b.point_incremental_updates);
  EXPECT_EQ(a.recip_incremental_updates, b.recip_incremental_updates);
  EXPECT_EQ(a.recip_state_rebuilds, b.recip_state_rebuilds);
  EXPECT_EQ(a.real_cache_evaluations, b.real_cache_evaluations);
  EXPECT_EQ(a.point_cache_evaluations, b.point_cache_evaluations);
  EXPECT_EQ(a.recip_cache_evaluations, b.recip_cache_evaluations);
}

}  // namespace zel::cache_test
