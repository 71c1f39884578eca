#include "core/adapter/text_lines.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text_file_fixtures.hpp"

namespace zel::adapter {
namespace {

using text_fixtures::write_scratch_file;

// Python decodes the text the readers keep, so a byte sequence it refuses
// must be refused where it is read: overlong forms above all, which
// lenient decoders turn into ASCII such as "/" or NUL.
TEST(TextLines, Utf8IsWhatPythonDecodes) {
  struct Case {
    char const* name;
    std::string bytes;
    bool valid;
  } const cases[] = {
      {"ascii", "Mg O", true},
      {"two_bytes_smallest", "\xC2\x80", true},
      {"three_bytes_smallest", "\xE0\xA0\x80", true},
      {"four_bytes_smallest", "\xF0\x90\x80\x80", true},
      {"largest_code_point", "\xF4\x8F\xBF\xBF", true},
      {"overlong_nul", "\xC0\x80", false},
      {"overlong_slash", "\xC0\xAF", false},
      {"overlong_two_byte_largest", "\xC1\xBF", false},
      {"overlong_three_bytes", "\xE0\x9F\xBF", false},
      {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond_largest", "\xF4\x90\x80\x80", false},
      {"lone_continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"continuation_missing", "\xE2\x28\xA1", false},
  };
  for (Case const& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.name;
}

// Decimal and exponent notation only; an integer may end in an integral point.
TEST(TextLines, NumbersAreDecimalOrExponentNotation) {
  struct Case {
    char const* token;
    bool real;
    bool integer;
  } const cases[] = {
      {"-2", true, true},         {"+5", true, true},         {"32.", true, true},      {"2000.00", true, true},
      {"0.5", true, false},       {".5", true, false},        {"3e-2", true, false},    {"2e3", true, false},
      {"1.E+4", true, false},     {"32.5", true, false},      {"1e", false, false},     {".", false, false},
      {"-", false, false},        {"", false, false},         {"nan", false, false},    {"-inf", false, false},
      {"Infinity", false, false}, {"NAN(123)", false, false}, {"0x1p-1", false, false}, {"0x10", false, false},
      {"2-", false, false},       {"16abc", false, false},    {"0,5", false, false},    {"32.0x", false, false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(is_real_token(c.token), c.real) << c.token;
    EXPECT_EQ(is_integer_token(c.token), c.integer) << c.token;
    if (!c.real) {
      EXPECT_THROW(read_whole_real(c.token), std::invalid_argument) << c.token;
    }
    if (!c.integer) {
      EXPECT_THROW(read_whole_int(c.token), std::invalid_argument) << c.token;
    }
  }
  EXPECT_EQ(read_whole_int("32."), 32);
  EXPECT_EQ(read_whole_int("-2000.00"), -2000);
  EXPECT_EQ(read_whole_real("1.E+4"), 1e4L);
  // Numbers reach Python as floats: beyond the largest one they would be infinite.
  EXPECT_EQ(read_whole_real("-1.7e308"), -1.7e308L);
  EXPECT_EQ(read_whole_real("1e-400"), 1e-400L);
  for (char const* token : {"1e999", "-2e308", "1e5000"}) {
    try {
      read_whole_real(token);
      ADD_FAILURE() << token;
    } catch (std::out_of_range const& e) {
      EXPECT_EQ(std::string(e.what()), "\"" + std::string(token) + "\" is out of range");
    }
  }
  EXPECT_THROW(read_whole_int("3000000000.0"), std::out_of_range);
}

// Lines as the readers split them, also across the source's buffer.
TEST(TextLines, SourceSplitsAtLineFeeds) {
  std::string const long_line(200000, 'x');
  struct Case {
    char const* name;
    std::string text;
    std::vector<std::string> lines;
  } const cases[] = {
      {"empty", "", {}},
      {"one_empty_line", "\n", {""}},
      {"last_line_without_feed", "a\nb", {"a", "b"}},
      {"carriage_returns_stay", "a\r\nb\r\n", {"a\r", "b\r"}},
      {"byte_order_mark_dropped_once",
       "\xEF\xBB\xBF"
       "a\n\xEF\xBB\xBF",
       {"a", "\xEF\xBB\xBF"}},
      {"longer_than_the_buffer", "a\n" + long_line + "\nb\n", {"a", long_line, "b"}},
  };
  for (Case const& c : cases) {
    CancelPoll idle;
    auto const lines = read_text_lines(write_scratch_file(c.name, c.text), idle, {"Text", true});
    ASSERT_TRUE(lines.has_value()) << c.name;
    EXPECT_EQ(*lines, c.lines) << c.name;
  }
}

// A line that no text format holds is refused as it is read, naming the
// format, the file and the line; the lines before it are given.
TEST(TextLines, LinesThatCannotBelongAreRefusedWhereTheyStand) {
  std::string const longest(kMaxTextLineBytes, 'x');
  struct Case {
    char const* name;
    std::string text;
    bool utf8;
    std::size_t lines_given;  // before the refusal
    std::string message;      // up to the place; empty when every line is given
    std::string advice = {};
  } const cases[] = {
      {"nul", std::string("a\nb\0c\n", 6), true, 1, "Text holds a NUL byte", "it is not a text file"},
      {"nul_past_the_buffer", "a\n" + longest.substr(0, 100000) + std::string(1, '\0'), true, 1,
       "Text holds a NUL byte", "it is not a text file"},
      {"longest_line", "a\n" + longest + "\n", true, 2, ""},
      {"line_too_long", "a\n\n" + longest + "x", true, 2, "Text holds a line of more than 1048576 bytes",
       "it is not a text file of this format"},
      {"not_utf8", "a\nb\n\xff\n", true, 2, "Text is not UTF-8", "save the file as UTF-8"},
      {"not_utf8_allowed", "a\nb\n\xff\n", false, 3, ""},
  };
  for (Case const& c : cases) {
    std::string const path = write_scratch_file(c.name, c.text);
    CancelPoll idle;
    TextLineSource source(path, idle, {"Text", c.utf8});
    std::size_t given = 0;
    std::string line;
    auto const [error, message] = text_fixtures::caught([&] {
      while (source.next(line)) {
        ++given;
        EXPECT_EQ(source.line_number(), given) << c.name;
      }
    });
    EXPECT_EQ(given, c.lines_given) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(error, text_fixtures::Error::none) << c.name << ": " << message;
    } else {
      EXPECT_EQ(error, text_fixtures::Error::runtime) << c.name;
      EXPECT_EQ(message, c.message + " (in " + path + ", line " + std::to_string(c.lines_given + 1) + "): " + c.advice)
          << c.name;
    }
  }
}

// The token spaces are one set, for the trim as for the split.
TEST(TextLines, TrimAndSplitShareTheTokenSpaces) {
  std::string const spaces = " \t\n\v\f\r";
  EXPECT_EQ(trim_whitespace(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(trim_whitespace(spaces), "");
  EXPECT_EQ(split_whitespace("\va\fb\r c\t"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace zel::adapter
