// EXPECT_NEAR converts its arguments to double, which drops the last 11 bits
// of an 80-bit value and turns a tolerance below the double spacing into a
// demand for equality: this comparison stays in long double. Use it as
// EXPECT_PRED_FORMAT3(near_ld, value, expected, tolerance).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace zel::test_compare {

inline ::testing::AssertionResult near_ld(char const* value_text, char const* expected_text, char const* tolerance_text,
                                          long double value, long double expected, long double tolerance) {
  long double const difference = fabsl(value - expected);
  if (difference <= tolerance) return ::testing::AssertionSuccess();
  std::ostringstream message;
  message << std::setprecision(std::numeric_limits<long double>::max_digits10) << "|" << value_text << " - "
          << expected_text << "| = " << difference << " exceeds " << tolerance_text << " = " << tolerance << "\n  "
          << value_text << " = " << value << "\n  " << expected_text << " = " << expected;
  return ::testing::AssertionFailure() << message.str();
}

}  // namespace zel::test_compare
