#include "core/adapter/wyc.hpp"

#include <fstream>
#include <locale>

#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {

WycFile parse_wyc_file(std::string const& path) {
  if (!is_openable_path(path)) fail("Could not open wyc file: ", path_text(path));
  std::ifstream file(path);
  // A directory opens but cannot be read: that is a file we could not open.
  if (!file.is_open() || (file.peek(), file.bad())) fail("Could not open wyc file: ", path);
  file.imbue(std::locale::classic());

  WycFile wyc;
  if (!(file >> wyc.header_key >> wyc.declared_n_wyc)) fail("Malformed wyc header in: ", path);

  for (int i = 0; i < wyc.declared_n_wyc; ++i) {
    WycEntry entry;
    if (!(file >> entry.label)) fail("Missing label for wyc entry ", i, " in: ", path);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        if (!(file >> entry.matrix[r][c])) {
          fail("Missing matrix value for wyc entry ", i, " (row ", r, ", col ", c, ") in: ", path);
        }
      }
    }
    wyc.entries.push_back(entry);
  }
  return wyc;
}

zel::SymmetryModel parse_wyc_file_to_symmetry_model(std::string const& path, int space_group) {
  WycFile const wyc = parse_wyc_file(path);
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
