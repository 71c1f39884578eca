// Line and token handling shared by the text-format readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/token_space.hpp"

namespace zel::adapter {

// Whether `path` can name a file: a NUL byte would end the name the system
// sees early and open another file, so such a path names none.
bool is_openable_path(std::string const& path);

// The path as an error message shows it: a NUL byte written as "\0", so the
// message keeps the whole path.
std::string path_text(std::string const& path);

// The longest line any of the text formats holds, in bytes: far above what
// a person or a tool writes, so that a longer one is a file of another kind.
inline constexpr std::size_t kMaxTextLineBytes = std::size_t{1} << 20;

// What every line of a format's file must be, checked as the line is read so
// that a binary file, or a device that never ends, is refused at its first
// line that cannot belong, without reading on: no line holds a NUL byte or
// more than kMaxTextLineBytes, and with `utf8` every line is UTF-8 (its text
// reaches Python). `format` opens the messages ("Guider text").
struct TextLineRules {
  char const* format = "Text file";
  bool utf8 = true;
};

// The lines of a file, read one at a time so that a reader takes only the
// lines it needs: a structure file followed by a density grid of gigabytes,
// or a pipe that never ends, costs no more than its head. Lines are split at
// line feeds (a last line without one counts; a carriage return before the
// line feed stays; a UTF-8 byte-order mark at the start of the file is
// dropped). `poll` is asked between lines and while the file keeps the
// reader waiting (a pipe whose writer is slow or silent). A line that breaks
// the rules is refused, naming the format, the file and the line:
// "<format> holds a NUL byte (in <path>, line <n>): it is not a text file".
class TextLineSource {
 public:
  // Opens `path`; a missing file, a directory or a path that cannot name a
  // file leaves the source unopened.
  TextLineSource(std::string const& path, CancelPoll& poll, TextLineRules rules);
  ~TextLineSource();
  TextLineSource(TextLineSource const&) = delete;
  TextLineSource& operator=(TextLineSource const&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The next line into `line`; false at the end of the file. Throws when
  // the system cannot read the file or the line breaks the rules.
  bool next(std::string& line);
  // The 1-based number of the line `next` gave last; 0 before the first.
  std::size_t line_number() const { return line_number_; }

 private:
  bool fill();
  void append(std::string& line, char const* start, std::size_t length) const;
  [[noreturn]] void refuse(char const* what, char const* advice) const;

  std::string path_;
  CancelPoll& poll_;
  TextLineRules rules_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t line_number_ = 0;
  bool at_end_ = false;
};

// Every line of the file, as TextLineSource reads them. Empty when the file
// cannot be opened or `path` cannot name a file.
std::optional<std::vector<std::string>> read_text_lines(std::string const& path, CancelPoll& poll, TextLineRules rules);

// Drops a UTF-8 byte-order mark that opens `text`.
std::string without_byte_order_mark(std::string text);

// Whether `text` is valid UTF-8 (what Python decodes without error).
bool is_utf8(std::string const& text);

// Copy without the token spaces (is_token_space) at either end.
std::string trim_whitespace(std::string const& text);

// The runs of characters between token spaces.
std::vector<std::string> split_whitespace(std::string const& text);

// Where a number stands: the file as given and its 1-based line.
struct TextPlace {
  std::string const& path;
  std::size_t line = 0;
};

// What a number stands for, where that changes the advice an error gives.
enum class NumberUse { plain, charge };

// The whole token as a number, read the same in every locale. A real is
// written in decimal or exponent notation ("-2", "0.5", ".5", "1.", "3e-2");
// "2-", "0,40625", "16abc", "nan", "inf" and hexadecimal floats are no
// numbers. An integer is decimal digits with an optional sign, and may end in
// a point followed only by zeros ("32." and "2000.0" are 32 and 2000; "32.5"
// and "2e3" are no integers). Errors keep the class of the standard
// conversions (invalid_argument, out_of_range) and say what is wrong with the
// token, e.g. "\"16abc\" is not an integer".
long double read_whole_real(std::string const& token, NumberUse use = NumberUse::plain);
int read_whole_int(std::string const& token);

// As above, with the conversion's name and the place before the reason:
// "stold (in <path>, line <n>): \"0,40625\" is not a number".
long double read_real(std::string const& token, TextPlace const& place, NumberUse use = NumberUse::plain);
int read_int(std::string const& token, TextPlace const& place);

// Whether the whole token is a real, or an integer, as the readers above
// take them (whatever its size), so that a line's leading numbers can be told
// from a comment after them.
bool is_real_token(std::string const& token);
bool is_integer_token(std::string const& token);

}  // namespace zel::adapter
