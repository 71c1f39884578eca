// Bit-for-bit equality of extended-precision values, for the checks that
// decide whether something computed for one input may stand for another:
// equal numbers are not enough there (+0 and -0, NaN payloads).
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/model/records.hpp"

namespace zel {

// The 80 bits of the x87 format; the rest of a long double is padding.
inline bool same_bits(long double const& x, long double const& y) { return std::memcmp(&x, &y, 10) == 0; }

inline bool same_bits(std::vector<long double> const& x, std::vector<long double> const& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!same_bits(x[i], y[i])) return false;
  }
  return true;
}

inline bool same_bits(Lattice const& x, Lattice const& y) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!same_bits(x.a[i], y.a[i]) || !same_bits(x.b[i], y.b[i]) || !same_bits(x.c[i], y.c[i])) return false;
  }
  return true;
}

}  // namespace zel
