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
// counts; a carriage return before the line feed stays; a UTF-8 byte-order
// mark at the start of the file is dropped). Empty when the file cannot be
// opened or read, or `path` cannot name a file.
std::optional<std::vector<std::string>> read_text_lines(std::string const& path);

// Drops a UTF-8 byte-order mark that opens `text`.
std::string without_byte_order_mark(std::string text);

// Whether `text` is valid UTF-8 (what Python decodes without error).
bool is_utf8(std::string const& text);

// The classic-locale whitespace set that separates tokens, fixed so that the
// host's locale plays no part.
bool is_token_space(char c);

// Copy without leading and trailing space, tab, carriage return and line feed.
std::string trim_whitespace(std::string const& text);

// The runs of characters between whitespace (space, \t, \n, \v, \f, \r).
std::vector<std::string> split_whitespace(std::string const& text);

// Where a number stands: the file as given and its 1-based line.
struct TextPlace {
  std::string const& path;
  std::size_t line = 0;
};

// What a number stands for, where that changes the advice an error gives.
enum class NumberUse { plain, charge };

// The whole token as a number, read the same in every locale: "2-",
// "0,40625" or "16abc" are no numbers. Errors keep the class of the
// standard conversions (invalid_argument, out_of_range) and say what is
// wrong with the token, e.g. "\"16abc\" is not an integer".
long double read_whole_real(std::string const& token, NumberUse use = NumberUse::plain);
int read_whole_int(std::string const& token);

// As above, with the conversion's name and the place before the reason:
// "stold (in <path>, line <n>): \"0,40625\" is not a number".
long double read_real(std::string const& token, TextPlace const& place, NumberUse use = NumberUse::plain);
int read_int(std::string const& token, TextPlace const& place);

// Whether a number opens the token (whole or not), so that a word after the
// numbers of a line can be told from a broken number.
bool looks_numeric(std::string const& token);

}  // namespace zel::adapter
