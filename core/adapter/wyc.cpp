#include "core/adapter/wyc.hpp"

#include <cstddef>
#include <exception>
#include <optional>

#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

// One word of the stream and the 1-based line it stands on.
struct Word {
  std::string text;
  std::size_t line = 0;
};

std::vector<Word> words_of(std::vector<std::string> const& lines) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::string& token : split_whitespace(lines[i])) words.push_back({std::move(token), i + 1});
  }
  return words;
}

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
  std::optional<std::vector<std::string>> const read = read_text_lines(path, poll);
  if (!read) fail("Could not open wyc file: ", path_text(path));
  std::vector<Word> const words = words_of(*read);

  WycFile wyc;
  if (words.size() < 2) fail("Malformed wyc header in: ", path);
  wyc.header_key = words[0].text;
  std::string why;
  std::optional<int> const count = read_word(words[1], read_whole_int, why);
  if (!count) fail("Malformed wyc header in: ", path, why);
  wyc.declared_n_wyc = *count;

  std::size_t next = 2;
  for (int i = 0; i < wyc.declared_n_wyc; ++i) {
    WycEntry entry;
    if (next == words.size()) fail("Missing label for wyc entry ", i, " in: ", path);
    entry.label = words[next++].text;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        std::optional<long double> value;
        if (next < words.size()) {
          value = read_word(
              words[next++], [](std::string const& t) { return read_whole_real(t); }, why);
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
