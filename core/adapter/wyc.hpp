// Reader of wyc files: labelled 3x4 symmetry operations on fractional
// coordinates, written as a stream of words (line breaks carry no meaning).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/guide_records.hpp"

namespace zel::adapter {

struct WycEntry {
  std::string label;  // the word written before the matrix
  // Row r maps (x, y, z) to m[r][0] x + m[r][1] y + m[r][2] z + m[r][3].
  std::array<std::array<long double, 4>, 3> matrix{
      {{1.0L, 0.0L, 0.0L, 0.0L}, {0.0L, 1.0L, 0.0L, 0.0L}, {0.0L, 0.0L, 1.0L, 0.0L}}};
};

struct WycFile {
  std::string header_key;         // first word of the file, not checked
  int declared_n_wyc = 0;         // entries that follow; 0 or below reads none
  std::vector<WycEntry> entries;  // in file order
};

// Throws "Could not open wyc file: " + path and the format errors of the
// file; a number must be a whole word ("0.5x" is refused, naming its line).
// A UTF-8 byte-order mark before the first word is skipped.
WycFile parse_wyc_file(std::string const& path);
// `poll` is asked while the file is read.
WycFile parse_wyc_file(std::string const& path, CancelPoll& poll);

// The entries' matrices in file order under the given space group; labels,
// header word and declared count are dropped.
zel::SymmetryModel parse_wyc_file_to_symmetry_model(std::string const& path, int space_group);
zel::SymmetryModel parse_wyc_file_to_symmetry_model(std::string const& path, int space_group, CancelPoll& poll);

}  // namespace zel::adapter
