// Fixture files of the text-format reader tests: checked-in files under
// tests/data and scratch files written from a test's own text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace zel::text_fixtures {

inline std::string data_path(std::string const& name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / name).string();
}

// A directory of its own for the running test, so that tests run in
// parallel processes never share a file.
inline std::filesystem::path scratch_dir() {
  ::testing::TestInfo const* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path const dir = std::filesystem::path(::testing::TempDir()) / "zel_text_formats" /
                                    (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes `text` byte for byte and returns the file's path.
inline std::string write_scratch_file(std::string const& name, std::string const& text) {
  std::string const path = (scratch_dir() / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

enum class Error { none, runtime, invalid_argument, out_of_range };

// What `read` throws, as its kind and message.
template <typename Read>
std::pair<Error, std::string> caught(Read&& read) {
  try {
    read();
  } catch (std::invalid_argument const& e) {
    return {Error::invalid_argument, e.what()};
  } catch (std::out_of_range const& e) {
    return {Error::out_of_range, e.what()};
  } catch (std::runtime_error const& e) {
    return {Error::runtime, e.what()};
  }
  return {Error::none, ""};
}

// One file a reader must refuse.
struct FailureCase {
  char const* name;
  std::string text;
  Error error;
  std::string message;    // the message, up to the path
  bool with_path = true;  // whether the file's path ends the message
  std::size_t line = 0;   // of a number error: the line named after the message with the path
  std::string reason = {};  // of a number error: what is wrong with the token, after the place
  std::string tail = {};    // any text after all of the above
};

// Writes each case to its own file and checks what `read(path)` throws.
template <typename Read>
void expect_failures(Read&& read, std::initializer_list<FailureCase> cases) {
  for (FailureCase const& c : cases) {
    std::string const path = write_scratch_file(c.name, c.text);
    auto const [error, message] = caught([&] { read(path); });
    EXPECT_EQ(error, c.error) << c.name;
    std::string expected = c.message + (c.with_path ? path : "");
    if (c.line > 0) expected += " (in " + path + ", line " + std::to_string(c.line) + ")";
    if (!c.reason.empty()) expected += ": " + c.reason;
    expected += c.tail;
    EXPECT_EQ(message, expected) << c.name;
  }
}

}  // namespace zel::text_fixtures
