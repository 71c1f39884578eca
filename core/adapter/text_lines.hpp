// Line and token handling shared by the text-format readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zel::adapter {

// Whether `path` can name a file: a NUL byte would end the name the system
// sees early and open another file, so such a path names none.
bool is_openable_path(std::string const& path);

// The path as an error message shows it: a NUL byte written as "\0", so the
// message keeps the whole path.
std::string path_text(std::string const& path);

// Every line of the file, split at line feeds (a last line without one
// counts; a carriage return before the line feed stays). Empty when the file
// cannot be opened or read, or `path` cannot name a file.
std::optional<std::vector<std::string>> read_text_lines(std::string const& path);

// Copy without leading and trailing space, tab, carriage return and line feed.
std::string trim_whitespace(std::string const& text);

// The runs of characters between whitespace (space, \t, \n, \v, \f, \r).
std::vector<std::string> split_whitespace(std::string const& text);

// Where a number stands: the file as given and its 1-based line.
struct TextPlace {
  std::string const& path;
  std::size_t line = 0;
};

// The number at the start of `token`, read the same in every locale. A
// token without one, or with one that does not fit, throws the conversion's
// own error, "stold" or "stoi", with the place after it:
// "stold (in <path>, line <n>)".
long double read_real(std::string const& token, TextPlace const& place);
int read_int(std::string const& token, TextPlace const& place);

}  // namespace zel::adapter
