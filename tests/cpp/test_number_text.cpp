#include "core/model/number_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/fail.hpp"

namespace zel {
namespace {

// A decimal-comma locale with digit grouping, set for the C library and the
// C++ streams alike, until the guard ends.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale() : saved_c_(std::setlocale(LC_ALL, nullptr)), saved_cpp_(std::locale()) {
    try {
      std::locale::global(std::locale("de_DE.UTF-8"));  // sets the C library's locale too
      active_ = true;
    } catch (std::runtime_error const&) {
      active_ = false;
    }
  }
  ~DecimalCommaLocale() {
    std::locale::global(saved_cpp_);
    std::setlocale(LC_ALL, saved_c_.c_str());
  }
  bool active() const { return active_; }

 private:
  std::string saved_c_;
  std::locale saved_cpp_;
  bool active_ = false;
};

// A conversion's outcome: the value's bytes and the characters read, or the
// error's class and text.
struct Outcome {
  std::string bytes;
  std::size_t consumed = 0;
  std::string error;
  bool operator==(Outcome const& other) const {
    return bytes == other.bytes && consumed == other.consumed && error == other.error;
  }
};

template <typename Convert>
Outcome outcome_of(Convert convert, std::string const& text) {
  try {
    std::size_t consumed = 0;
    auto const value = convert(text, &consumed);
    // The 80-bit value without the padding bytes of its storage.
    std::size_t const size = sizeof value > 10 ? 10 : sizeof value;
    return {std::string(reinterpret_cast<char const*>(&value), size), consumed, ""};
  } catch (std::invalid_argument const& e) {
    return {"", 0, std::string("invalid_argument: ") + e.what()};
  } catch (std::out_of_range const& e) {
    return {"", 0, std::string("out_of_range: ") + e.what()};
  }
}

std::vector<std::string> const kRealTexts{"0.5",      "  -1.25e3xyz", "\v\t+.5",
                                          "1,5",      "0.1",          "3.141592653589793238462643383279",
                                          "1e-4951",  "1e-4930",      "1e5000",
                                          "-1e5000",  "inf",          "-nan",
                                          "0x1.8p-3", "1e",           ".",
                                          "",         "abc",          "-",
                                          "  "};
std::vector<std::string> const kIntTexts{
    "42", " -7x", "+0", "2147483647", "-2147483648", "2147483648", "-2147483649", "99999999999999999999",
    "",   "x",    "-",  "1.5",        "1,5"};

// Same bits and same accept/reject as the standard conversions in the C
// locale, also while the process runs under a decimal-comma locale.
TEST(NumberText, ParsesAsTheStandardConversionsDoInTheCLocale) {
  std::vector<Outcome> real_reference;
  std::vector<Outcome> int_reference;
  for (std::string const& text : kRealTexts) {
    real_reference.push_back(
        outcome_of([](std::string const& t, std::size_t* idx) { return std::stold(t, idx); }, text));
    EXPECT_EQ(outcome_of(parse_long_double, text), real_reference.back()) << text;
  }
  for (std::string const& text : kIntTexts) {
    int_reference.push_back(outcome_of([](std::string const& t, std::size_t* idx) { return std::stoi(t, idx); }, text));
    EXPECT_EQ(outcome_of(parse_int, text), int_reference.back()) << text;
  }

  DecimalCommaLocale const comma;
  if (!comma.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  ASSERT_EQ(std::stold("0.5"), 0.0L);  // the locale does change what the C library reads
  for (std::size_t i = 0; i < kRealTexts.size(); ++i) {
    EXPECT_EQ(outcome_of(parse_long_double, kRealTexts[i]), real_reference[i]) << kRealTexts[i];
  }
  for (std::size_t i = 0; i < kIntTexts.size(); ++i) {
    EXPECT_EQ(outcome_of(parse_int, kIntTexts[i]), int_reference[i]) << kIntTexts[i];
  }
}

TEST(NumberText, WritesTheClassicTextUnderADecimalCommaLocale) {
  auto const texts = [] {
    std::ostringstream stream = classic_stream();
    stream << 1234567 << " " << 0.5 << " " << -2.5e-7L;
    std::string message;
    try {
      fail("entry ", 12345, " at ", 0.25);
    } catch (std::runtime_error const& e) {
      message = e.what();
    }
    return std::vector<std::string>{format_fixed(0.5L, 10), format_fixed(-1234567.25L, 3),
                                    format_fixed(static_cast<double>(2.0L / 3.0L), 6), stream.str(), message};
  };
  std::vector<std::string> const expected{"0.5000000000", "-1234567.250", "0.666667", "1234567 0.5 -2.5e-07",
                                          "entry 12345 at 0.25"};
  EXPECT_EQ(texts(), expected);

  DecimalCommaLocale const comma;
  if (!comma.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  std::ostringstream plain;
  plain << 1234567 << " " << 0.5;
  ASSERT_EQ(plain.str(), "1.234.567 0,5");  // what a stream in the process locale writes
  EXPECT_EQ(texts(), expected);
}

}  // namespace
}  // namespace zel
