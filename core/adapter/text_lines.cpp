#include "core/adapter/text_lines.hpp"

#include <fstream>
#include <stdexcept>

#include "core/model/number_text.hpp"

namespace zel::adapter {
namespace {

// The reason a token is not a whole number, in the class of the error the
// standard conversion throws.
[[noreturn]] void refuse_token(bool out_of_range, std::string const& reason) {
  if (out_of_range) throw std::out_of_range(reason);
  throw std::invalid_argument(reason);
}

std::string quoted(std::string const& token) { return "\"" + token + "\""; }

// Runs `convert` (which reports the characters it read) on the token and
// refuses a token with anything after its number.
template <typename Convert>
auto whole_number(std::string const& token, char const* what, NumberUse use, Convert convert) {
  std::size_t read = 0;
  try {
    auto const value = convert(token, &read);
    if (read == token.size()) return value;
  } catch (std::invalid_argument const&) {
    refuse_token(false, quoted(token) + " is not " + what);
  } catch (std::out_of_range const&) {
    refuse_token(true, quoted(token) + " is out of range");
  }
  std::string const rest = token.substr(read);
  if (use == NumberUse::charge && (rest == "-" || rest == "+")) {
    refuse_token(false, quoted(token) + " is not " + what + ": a charge's sign goes first, as in " + rest +
                            token.substr(0, read));
  }
  refuse_token(false, quoted(token) + " is not " + what);
}

// Puts the conversion's name and the place before the reason, keeping the
// error's class so that callers tell a bad number from a too-large one.
template <typename Read>
auto placed(char const* conversion, TextPlace const& place, Read read) {
  auto const message = [&](std::exception const& e) {
    std::ostringstream text = classic_stream();
    text << conversion << " (in " << place.path << ", line " << place.line << "): " << e.what();
    return text.str();
  };
  try {
    return read();
  } catch (std::invalid_argument const& e) {
    throw std::invalid_argument(message(e));
  } catch (std::out_of_range const& e) {
    throw std::out_of_range(message(e));
  }
}

}  // namespace

bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

long double read_whole_real(std::string const& token, NumberUse use) {
  return whole_number(token, "a number", use,
                      [](std::string const& t, std::size_t* read) { return parse_long_double(t, read); });
}

int read_whole_int(std::string const& token) {
  return whole_number(token, "an integer", NumberUse::plain,
                      [](std::string const& t, std::size_t* read) { return parse_int(t, read); });
}

long double read_real(std::string const& token, TextPlace const& place, NumberUse use) {
  return placed("stold", place, [&] { return read_whole_real(token, use); });
}

int read_int(std::string const& token, TextPlace const& place) {
  return placed("stoi", place, [&] { return read_whole_int(token); });
}

bool looks_numeric(std::string const& token) {
  try {
    parse_long_double(token);
  } catch (std::invalid_argument const&) {
    return false;
  } catch (std::out_of_range const&) {
  }
  return true;
}

std::string without_byte_order_mark(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

bool is_utf8(std::string const& text) {
  auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char const lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Sequence length, smallest code point of that length, and the lead's bits.
    std::size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    unsigned const smallest = length == 4 ? 0x10000u : length == 3 ? 0x800u : 0x80u;
    if (lead < 0xC0 || lead > 0xF4 || i + length > text.size()) return false;
    unsigned code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if (code < smallest || (code >= 0xD800u && code <= 0xDFFFu) || code > 0x10FFFFu) return false;
    i += length;
  }
  return true;
}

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
  while (std::getline(file, line)) lines.push_back(lines.empty() ? without_byte_order_mark(line) : line);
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
