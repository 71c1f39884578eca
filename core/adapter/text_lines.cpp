#include "core/adapter/text_lines.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/fail.hpp"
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_from(std::string const& text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

std::size_t sign_from(std::string const& text, std::size_t at) {
  return at < text.size() && (text[at] == '+' || text[at] == '-') ? at + 1 : at;
}

// How many leading characters of `text` form a real in decimal or exponent
// notation: sign, digits, point, digits (one digit at least), and an
// exponent only when digits follow its letter. 0 when none opens the text.
std::size_t real_length(std::string const& text) {
  std::size_t const integral = sign_from(text, 0);
  std::size_t at = digits_from(text, integral);
  bool digits = at > integral;
  if (at < text.size() && text[at] == '.') {
    std::size_t const decimals = digits_from(text, at + 1);
    digits = digits || decimals > at + 1;
    at = decimals;
  }
  if (!digits) return 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t const exponent = sign_from(text, at + 1);
    std::size_t const exponent_end = digits_from(text, exponent);
    if (exponent_end > exponent) at = exponent_end;
  }
  return at;
}

// The integer at the start of `text`: where its digits end (0 when none
// opens the text) and how many characters it takes with an integral point
// ("32." or "32.00").
struct IntegerSpan {
  std::size_t digits_end = 0;
  std::size_t length = 0;
};

IntegerSpan integer_span(std::string const& text) {
  std::size_t const sign_end = sign_from(text, 0);
  std::size_t const digits_end = digits_from(text, sign_end);
  if (digits_end == sign_end) return {};
  std::size_t length = digits_end;
  if (length < text.size() && text[length] == '.') {
    ++length;
    while (length < text.size() && text[length] == '0') ++length;
  }
  return {digits_end, length};
}

// Refuses a token whose number ends at `read` before the token does.
[[noreturn]] void refuse_rest(std::string const& token, std::size_t read, char const* what, NumberUse use) {
  std::string const rest = token.substr(read);
  if (use == NumberUse::charge && read > 0 && (rest == "-" || rest == "+")) {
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

long double read_whole_real(std::string const& token, NumberUse use) {
  std::size_t const length = real_length(token);
  if (length != token.size() || length == 0) refuse_rest(token, length, "a number", use);
  long double value = 0.0L;
  try {
    value = parse_long_double(token);
  } catch (std::out_of_range const&) {
    refuse_token(true, quoted(token) + " is out of range");
  }
  // The numbers read reach Python as floats: one above the largest would be
  // infinity there, and refused later without its place.
  if (fabsl(value) > static_cast<long double>(std::numeric_limits<double>::max())) {
    refuse_token(true, quoted(token) + " is out of range");
  }
  return value;
}

int read_whole_int(std::string const& token) {
  IntegerSpan const span = integer_span(token);
  if (span.length != token.size() || span.length == 0) refuse_rest(token, span.length, "an integer", NumberUse::plain);
  try {
    return parse_int(token.substr(0, span.digits_end));
  } catch (std::out_of_range const&) {
    refuse_token(true, quoted(token) + " is out of range");
  }
}

long double read_real(std::string const& token, TextPlace const& place, NumberUse use) {
  return placed("stold", place, [&] { return read_whole_real(token, use); });
}

int read_int(std::string const& token, TextPlace const& place) {
  return placed("stoi", place, [&] { return read_whole_int(token); });
}

bool is_real_token(std::string const& token) { return !token.empty() && real_length(token) == token.size(); }

bool is_integer_token(std::string const& token) { return !token.empty() && integer_span(token).length == token.size(); }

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

TextLineSource::TextLineSource(std::string const& path, CancelPoll& poll, TextLineRules rules)
    : path_(path), poll_(poll), rules_(rules) {
  if (!is_openable_path(path)) return;
  // Without blocking: a pipe that has no writer yet would hold open() deaf
  // to the poll; the reads wait in ::poll instead.
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return;
  // A directory opens but cannot be read: that is a file we could not open.
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  buffer_.resize(std::size_t{1} << 16);
}

TextLineSource::~TextLineSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextLineSource::fill() {
  // How long one wait for a slow pipe lasts before the poll is asked.
  constexpr int kWaitMilliseconds = 100;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    int const waiting = ::poll(&ready, 1, kWaitMilliseconds);
    if (waiting < 0 && errno != EINTR) fail("Could not read file: ", path_text(path_), " (", std::strerror(errno), ")");
    if (waiting <= 0) {
      poll_.check_now();
      continue;
    }
    ssize_t const got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail("Could not read file: ", path_text(path_), " (", std::strerror(errno), ")");
    }
    poll_.check_now();
  }
}

void TextLineSource::refuse(char const* what, char const* advice) const {
  fail(rules_.format, what, " (in ", path_, ", line ", line_number_ + 1, "): ", advice);
}

// Appends a piece of the line being read, refusing it as soon as it shows
// that the line cannot belong to the format: a NUL byte, or a length above
// any the formats hold (so that a device of zeros, or a file without line
// feeds, costs no more than that length).
void TextLineSource::append(std::string& line, char const* start, std::size_t length) const {
  if (std::memchr(start, '\0', length) != nullptr) refuse(" holds a NUL byte", "it is not a text file");
  if (length > kMaxTextLineBytes - line.size()) {
    std::ostringstream what = classic_stream();
    what << " holds a line of more than " << kMaxTextLineBytes << " bytes";
    refuse(what.str().c_str(), "it is not a text file of this format");
  }
  line.append(start, length);
}

bool TextLineSource::next(std::string& line) {
  line.clear();
  if (fd_ < 0 || at_end_) return false;
  bool got = false;  // a last line without a line feed counts
  for (;;) {
    if (begin_ == end_) {
      if (!fill()) {
        at_end_ = true;
        if (!got) return false;
        break;
      }
      poll_.check();
    }
    char const* const start = buffer_.data() + begin_;
    std::size_t const available = end_ - begin_;
    auto const* const feed = static_cast<char const*>(std::memchr(start, '\n', available));
    got = true;
    if (feed != nullptr) {
      std::size_t const length = static_cast<std::size_t>(feed - start);
      append(line, start, length);
      begin_ += length + 1;
      break;
    }
    append(line, start, available);
    begin_ = end_;
  }
  if (line_number_ == 0) line = without_byte_order_mark(std::move(line));
  if (rules_.utf8 && !is_utf8(line)) refuse(" is not UTF-8", "save the file as UTF-8");
  ++line_number_;
  poll_.check();
  return true;
}

std::optional<std::vector<std::string>> read_text_lines(std::string const& path, CancelPoll& poll,
                                                        TextLineRules rules) {
  TextLineSource source(path, poll, rules);
  if (!source.opened()) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (source.next(line)) lines.push_back(line);
  return lines;
}

std::string trim_whitespace(std::string const& text) {
  std::size_t const first = text.find_first_not_of(kTokenSpaces);
  if (first == std::string::npos) return {};
  std::size_t const last = text.find_last_not_of(kTokenSpaces);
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
