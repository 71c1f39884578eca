// Numbers read from and written to text in the classic conventions (a point
// before the decimals, no digit grouping), whatever locale the process or a
// caller such as Python's locale.setlocale has chosen.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace zel {

// As std::stold reads in the "C" locale, to the same bits: leading
// whitespace skipped, the longest leading number taken, the rest ignored.
// Throws std::invalid_argument("stold") when no number begins the text and
// std::out_of_range("stold") when its value does not fit. As with std::stold,
// a non-null `idx` receives the number of characters read.
long double parse_long_double(std::string const& text, std::size_t* idx = nullptr);

// As std::stoi reads in the "C" locale; the errors say "stoi" and an
// out-of-range error also covers values outside the signed 32-bit range.
int parse_int(std::string const& text, std::size_t* idx = nullptr);

// Fixed notation with `decimals` digits after the point, as a stream with
// std::fixed and that precision writes in the classic locale.
std::string format_fixed(long double value, int decimals);

// A string stream that writes numbers in the classic locale.
std::ostringstream classic_stream();

}  // namespace zel
