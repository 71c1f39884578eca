#include "core/adapter/poscar.hpp"

#include <cstdint>
#include <vector>

#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {

std::array<long double, 3> parse_lattice_vector(std::string const& line, std::string const& axis,
                                                TextPlace const& place) {
  std::vector<std::string> const tokens = split_whitespace(line);
  if (tokens.size() < 3) fail("POSCAR ", axis, " must have at least 3 numeric values");
  return {read_real(tokens[0], place), read_real(tokens[1], place), read_real(tokens[2], place)};
}

zel::StructureModel parse_poscar_file(std::string const& path) {
  std::optional<std::vector<std::string>> const read = read_text_lines(path);
  if (!read) fail("Could not open POSCAR file: ", path);
  std::vector<std::string> const& lines = *read;
  if (lines.size() < 8) fail("POSCAR is too short: ", path);

  zel::StructureModel structure;
  structure.title = trim_whitespace(lines[0]);

  std::vector<std::string> const scale_tokens = split_whitespace(lines[1]);
  if (scale_tokens.empty()) fail("POSCAR scale line is empty: ", path);
  long double const scale = read_real(scale_tokens[0], {path, 2});

  std::array<std::array<long double, 3>*, 3> const rows{&structure.lattice.a, &structure.lattice.b,
                                                        &structure.lattice.c};
  char const* const axes[3] = {"a", "b", "c"};
  for (int r = 0; r < 3; ++r) {
    TextPlace const place{path, 3 + static_cast<std::size_t>(r)};
    std::array<long double, 3> const vector = parse_lattice_vector(lines[2 + r], axes[r], place);
    for (int k = 0; k < 3; ++k) (*rows[r])[k] = scale * vector[k];
  }

  std::vector<std::string> const species = split_whitespace(lines[5]);
  std::vector<std::string> const count_tokens = split_whitespace(lines[6]);
  if (species.size() != count_tokens.size()) fail("Species/count mismatch in POSCAR: ", path);
  std::vector<int> counts;
  for (std::string const& token : count_tokens) counts.push_back(read_int(token, {path, 7}));

  std::string mode = trim_whitespace(lines[7]);
  std::size_t first_coordinate_line = 8;  // 0-based index
  if (!mode.empty() && (mode[0] == 'S' || mode[0] == 's')) {
    if (lines.size() < 9) fail("POSCAR ended after Selective dynamics line: ", path);
    mode = trim_whitespace(lines[8]);
    first_coordinate_line = 9;
  }
  if (mode.empty()) fail("Unknown coordinate mode in POSCAR: ", mode);
  if (mode[0] == 'D' || mode[0] == 'd') {
    structure.fractional_coordinates = true;
  } else if (mode[0] == 'C' || mode[0] == 'c') {
    structure.fractional_coordinates = false;
  } else {
    fail("Unknown coordinate mode in POSCAR: ", mode);
  }

  // 64-bit: counts near the 32-bit limit must not overflow the sum.
  std::int64_t needed = static_cast<std::int64_t>(first_coordinate_line);
  for (int count : counts) needed += count;
  if (needed < 0 || needed > static_cast<std::int64_t>(lines.size())) {
    fail("POSCAR has fewer coordinate lines than expected: ", path);
  }

  std::size_t index = first_coordinate_line;
  for (std::size_t s = 0; s < species.size(); ++s) {
    for (int n = 0; n < counts[s]; ++n) {
      // Negative counts lower the sum above but not the lines read here.
      if (index >= lines.size()) fail("POSCAR has fewer coordinate lines than expected: ", path);
      std::vector<std::string> const tokens = split_whitespace(lines[index]);
      if (tokens.size() < 3) fail("Malformed coordinate line in POSCAR: ", path);
      zel::Site site;
      site.kind = species[s];
      site.x = read_real(tokens[0], {path, index + 1});
      site.y = read_real(tokens[1], {path, index + 1});
      site.z = read_real(tokens[2], {path, index + 1});
      structure.sites.push_back(site);
      ++index;
    }
  }
  return structure;
}

}  // namespace zel::adapter
