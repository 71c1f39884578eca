// Line and token handling shared by the text-format readers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zel::adapter {

// Every line of the file, split at line feeds (a last line without one
// counts; a carriage return before the line feed stays). Empty when the file
// cannot be opened or read.
std::optional<std::vector<std::string>> read_text_lines(std::string const& path);

// Copy without leading and trailing space, tab, carriage return and line feed.
std::string trim_whitespace(std::string const& text);

// The runs of characters between whitespace (space, \t, \n, \v, \f, \r).
std::vector<std::string> split_whitespace(std::string const& text);

}  // namespace zel::adapter
