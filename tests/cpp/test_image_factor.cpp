#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/guide/image_factor.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/ewald.hpp"

namespace {

using zel::guide_steps::optimize_rg_find_factor;
using zel::guide_steps::RgFindFactorResult;

constexpr long double h = 0.5L;

zel::ReadyModel rocksalt_a564() {
  zel::ReadyModel ready;
  ready.lattice.a = {5.64L, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, 5.64L, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, 5.64L};
  ready.atoms = {{"Na", 1, 0, 0, 0}, {"Na", 1, 0, h, h}, {"Na", 1, h, 0, h}, {"Na", 1, h, h, 0},
                 {"Cl", -1, h, 0, 0}, {"Cl", -1, 0, h, 0}, {"Cl", -1, 0, 0, h}, {"Cl", -1, h, h, h}};
  ready.chop_level = 3.0L;  // must not be read: the options' level is used
  return ready;
}

// The search prices the factor's own shells, not the periodic crystal.
zel::EwaldEnergyResult shells_energy(zel::ReadyModel const& ready, int factor) {
  zel::CancelPoll idle;
  return zel::evaluate_ready_energy(ready, factor, 8.0L, idle, zel::ImageWalk::factor_shells);
}

zel::GuideOptions options_chop8() {
  zel::GuideOptions options;
  options.chop_level = 8.0L;
  return options;
}

// The 8-site rock-salt cell settles at factor 3 (factors 2 and 3 differ,
// 3 and 4 agree bit for bit), so the search logs factors 1 to 4.
TEST(RgFindFactor, SearchStopsAtTheFirstRepeatedTotal) {
  zel::ReadyModel const ready = rocksalt_a564();
  RgFindFactorResult const r = optimize_rg_find_factor(ready, options_chop8());
  ASSERT_EQ(r.log.size(), 4u);
  std::vector<long double> totals;
  for (int factor = 1; factor <= 4; ++factor) totals.push_back(shells_energy(ready, factor).total);
  ASSERT_NE(totals[1], totals[2]);
  ASSERT_EQ(totals[2], totals[3]);
  for (int factor = 1; factor <= 4; ++factor) {
    std::string const mark = factor == 3 ? " *" : "";
    EXPECT_EQ(r.log[factor - 1], zel::format_ewald_log_line(factor, totals[factor - 1], 8, mark));
  }
  EXPECT_EQ(r.energy.rg_find_factor, 3);
  EXPECT_EQ(r.energy.n_site, 8u);
  EXPECT_EQ(r.energy.total, totals[2]);
  // Madelung energy of the conventional cell; 1e-10 relative as in the Ewald tests.
  EXPECT_NEAR(static_cast<double>(r.energy.total / -35.6940575881795L), 1.0, 1e-10);
}

TEST(RgFindFactor, SingleEvaluationCases) {
  struct Case {
    char const* name;
    bool skip_ewald;
    int fixed;
    bool skip_search;
    int factor;
    std::string suffix;  // empty: nothing evaluated
  } const cases[] = {
      {"write_only_default_factor", true, -1, false, 1, ""},
      {"write_only_fixed_factor", true, 3, true, 3, ""},
      {"fixed_wins_over_skipped_search", false, 2, true, 2, " *fixed"},
      {"fixed_zero_means_not_fixed", false, 0, true, 1, " *skipped"},
  };
  zel::ReadyModel const ready = rocksalt_a564();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zel::GuideOptions options = options_chop8();
    options.skip_ewald_evaluation = c.skip_ewald;
    options.fixed_rg_find_factor = c.fixed;
    options.skip_rg_optimization = c.skip_search;
    RgFindFactorResult const r = optimize_rg_find_factor(ready, options);
    EXPECT_EQ(r.energy.rg_find_factor, c.factor);
    ASSERT_EQ(r.log.size(), 1u);
    if (c.suffix.empty()) {
      EXPECT_EQ(r.log[0], "RGFindFactor= " + std::to_string(c.factor) + ": total_e= skipped *write_only");
      EXPECT_EQ(r.energy.n_site, 0u);
      EXPECT_EQ(r.energy.total, 0.0L);
      EXPECT_EQ(r.energy.real, 0.0L);
      EXPECT_EQ(r.energy.point, 0.0L);
      EXPECT_EQ(r.energy.recip, 0.0L);
    } else {
      zel::EwaldEnergyResult const expected = shells_energy(ready, c.factor);
      EXPECT_EQ(r.energy.total, expected.total);
      EXPECT_EQ(r.log[0], zel::format_ewald_log_line(c.factor, expected.total, 8, c.suffix));
    }
  }
}

TEST(RgFindFactor, LogCountsTheExpandedSites) {
  zel::ReadyModel ready = rocksalt_a564();
  ready.supercell_expansion = {2, 1, 3};
  zel::GuideOptions options = options_chop8();
  options.skip_rg_optimization = true;
  RgFindFactorResult const r = optimize_rg_find_factor(ready, options);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_NE(r.log[0].find("Nsite= 48)"), std::string::npos) << r.log[0];
}

// Without atoms every total is zero, so factors 1 and 2 already agree.
TEST(RgFindFactor, EqualFirstTotalsChooseFactorOne) {
  zel::ReadyModel ready = rocksalt_a564();
  ready.atoms.clear();
  RgFindFactorResult const r = optimize_rg_find_factor(ready, options_chop8());
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[0].substr(r.log[0].size() - 2), " *");
  EXPECT_EQ(r.log[1].find(" *"), std::string::npos);
  EXPECT_EQ(r.energy.rg_find_factor, 1);
}

// A flat cell gives totals that are not numbers; they never repeat, so the
// search must stop with an error rather than raise the factor forever.
TEST(RgFindFactor, TotalsThatAreNotNumbersFail) {
  zel::ReadyModel ready = rocksalt_a564();
  ready.atoms[0].x = std::numeric_limits<long double>::quiet_NaN();
  ASSERT_TRUE(std::isnan(zel::evaluate_ready_energy(ready, 1, 8.0L).total));
  try {
    optimize_rg_find_factor(ready, options_chop8());
    FAIL() << "expected an error";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(),
                 "optimize_rg_find_factor: the total energy at RGFindFactor= 1 is not a number, so the search cannot "
                 "settle");
  }
}

}  // namespace
