#include "core/adapter/wyc.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

// One word of the stream and the 1-based line it stands on.
struct Word {
  std::string text;
  std::size_t line = 0;
};

// The words of a file, taken from its lines as they are needed: what follows
// the declared entries is never read, and a file that is no wyc file is
// refused at its first line that is no text.
class WordSource {
 public:
  explicit WordSource(TextLineSource& lines) : lines_(lines) {}

  // The next word; empty at the end of the file.
  std::optional<Word> next() {
    while (at_ == words_.size()) {
      if (!lines_.next(line_)) return std::nullopt;
      words_ = split_whitespace(line_);
      at_ = 0;
    }
    return Word{std::move(words_[at_++]), lines_.line_number()};
  }

 private:
  TextLineSource& lines_;
  std::string line_;
  std::vector<std::string> words_;
  std::size_t at_ = 0;
};

// The word as a number, or the reason it is none with its line: a number
// with characters glued to it ("0.5x", "1-0.5") is refused, not split.
template <typename Read>
auto read_word(Word const& word, Read read, std::string& why) -> std::optional<decltype(read(word.text))> {
  try {
    return read(word.text);
  } catch (std::exception const& e) {
    why = " (line " + std::to_string(word.line) + ": " + e.what() + ")";
    return std::nullopt;
  }
}

}  // namespace

WycFile parse_wyc_file(std::string const& path) {
  CancelPoll idle;
  return parse_wyc_file(path, idle);
}

WycFile parse_wyc_file(std::string const& path, CancelPoll& poll) {
  // The labels and the header word reach Python as text.
  TextLineSource lines(path, poll, {"Wyc file", true});
  if (!lines.opened()) fail("Could not open wyc file: ", path_text(path));
  WordSource words(lines);

  WycFile wyc;
  std::optional<Word> const header = words.next();
  std::optional<Word> const count_word = header ? words.next() : std::nullopt;
  if (!count_word) fail("Malformed wyc header in: ", path);
  wyc.header_key = header->text;
  std::string why;
  std::optional<int> const count = read_word(*count_word, read_whole_int, why);
  if (!count) fail("Malformed wyc header in: ", path, why);
  wyc.declared_n_wyc = *count;

  for (int i = 0; i < wyc.declared_n_wyc; ++i) {
    WycEntry entry;
    std::optional<Word> const label = words.next();
    if (!label) fail("Missing label for wyc entry ", i, " in: ", path);
    entry.label = label->text;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        std::optional<long double> value;
        if (std::optional<Word> const word = words.next()) {
          value = read_word(
              *word, [](std::string const& t) { return read_whole_real(t); }, why);
        }
        if (!value) fail("Missing matrix value for wyc entry ", i, " (row ", r, ", col ", c, ") in: ", path, why);
        entry.matrix[r][c] = *value;
      }
    }
    wyc.entries.push_back(entry);
  }
  return wyc;
}

zel::SymmetryModel parse_wyc_file_to_symmetry_model(std::string const& path, int space_group) {
  CancelPoll idle;
  return parse_wyc_file_to_symmetry_model(path, space_group, idle);
}

zel::SymmetryModel parse_wyc_file_to_symmetry_model(std::string const& path, int space_group, CancelPoll& poll) {
  WycFile const wyc = parse_wyc_file(path, poll);
  zel::SymmetryModel symmetry;
  symmetry.space_group = space_group;
  for (WycEntry const& entry : wyc.entries) {
    zel::SymmetryOperation operation;
    operation.matrix = entry.matrix;
    symmetry.wyc_operations.push_back(operation);
  }
  symmetry.from_spglib = false;
  return symmetry;
}

}  // namespace zel::adapter
