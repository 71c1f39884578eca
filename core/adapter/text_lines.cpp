#include "core/adapter/text_lines.hpp"

#include <fstream>
#include <stdexcept>

#include "core/model/number_text.hpp"

namespace zel::adapter {
namespace {

// The classic-locale whitespace set, fixed so that the host's locale plays no part.
bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs `convert` on the token and adds the place to its error, keeping the
// error's class so that callers tell a bad number from a too-large one.
template <typename Convert>
auto converted_at(std::string const& token, TextPlace const& place, Convert convert) {
  auto const placed = [&](std::exception const& e) {
    std::ostringstream message = classic_stream();
    message << e.what() << " (in " << place.path << ", line " << place.line << ")";
    return message.str();
  };
  try {
    return convert(token);
  } catch (std::invalid_argument const& e) {
    throw std::invalid_argument(placed(e));
  } catch (std::out_of_range const& e) {
    throw std::out_of_range(placed(e));
  }
}

}  // namespace

long double read_real(std::string const& token, TextPlace const& place) {
  return converted_at(token, place, parse_long_double);
}

int read_int(std::string const& token, TextPlace const& place) { return converted_at(token, place, parse_int); }

bool is_openable_path(std::string const& path) { return path.find('\0') == std::string::npos; }

std::string path_text(std::string const& path) {
  std::string out;
  out.reserve(path.size());
  for (char const c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> read_text_lines(std::string const& path) {
  if (!is_openable_path(path)) return std::nullopt;
  std::ifstream file(path);
  if (!file.is_open()) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  // A directory opens but cannot be read: that is a file we could not open.
  if (file.bad()) return std::nullopt;
  return lines;
}

std::string trim_whitespace(std::string const& text) {
  char const* const blanks = " \t\r\n";
  std::size_t const first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  std::size_t const last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split_whitespace(std::string const& text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_token_space(text[i])) ++i;
    std::size_t const start = i;
    while (i < text.size() && !is_token_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

}  // namespace zel::adapter
