#include "core/adapter/poscar.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/adapter/text_lines.hpp"
#include "core/model/cell_coordinates.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {

namespace {

std::string join_words(std::vector<std::string> const& words) {
  std::string out;
  for (std::string const& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

long double volume_or_fail(Lattice const& lattice, std::string const& path) {
  return require_cell_volume(lattice, "POSCAR ", ": " + path);
}

// The factor every vector (and every Cartesian coordinate) is multiplied by:
// a positive scale as it is, a negative one is the wanted cell volume.
long double length_factor(long double scale, Lattice const& written, std::string const& path) {
  if (scale == 0.0L || !std::isfinite(scale))
    fail("POSCAR scale must be a finite nonzero number (", scale, "): ", path);
  if (scale > 0.0L) return scale;
  long double const factor = cbrtl(-scale / fabsl(volume_or_fail(written, path)));
  if (!std::isfinite(factor) || factor == 0.0L) fail("POSCAR volume scale cannot be applied to the lattice: ", path);
  return factor;
}

// The numbers that open the scale line: the first token must be one (its
// error is the number reader's), and counting stops at the first word that
// does not open like a number, so a trailing comment is no scale; a broken
// number ("1.0x") is refused.
std::vector<long double> scale_numbers(std::vector<std::string> const& tokens, std::string const& path) {
  std::vector<long double> numbers{read_real(tokens[0], {path, 2})};
  for (std::size_t i = 1; i < tokens.size() && looks_numeric(tokens[i]); ++i) {
    numbers.push_back(read_real(tokens[i], {path, 2}));
  }
  return numbers;
}

// Per Cartesian component x, y, z: one scale number applies to all three;
// three positive numbers scale each component of every vector (and of every
// Cartesian coordinate) on their own.
Vec3 component_factors(std::vector<long double> const& numbers, Lattice const& written, std::string const& path) {
  if (numbers.size() == 1) {
    long double const factor = length_factor(numbers[0], written, path);
    return {factor, factor, factor};
  }
  if (numbers.size() != 3) {
    fail("POSCAR scale line must hold one number or three positive numbers, not ", numbers.size(), ": ", path);
  }
  for (long double const n : numbers) {
    if (!(n > 0.0L) || !std::isfinite(n)) {
      fail("POSCAR scale factors must be three finite positive numbers (", numbers[0], " ", numbers[1], " ", numbers[2],
           "): ", path);
    }
  }
  return {numbers[0], numbers[1], numbers[2]};
}

// Cartesian coordinates, each component times its factor, as fractions of
// the scaled lattice.
StructureModel convert_cartesian_sites(StructureModel structure, Vec3 const& factor, std::string const& path) {
  volume_or_fail(structure.lattice, path);
  for (Site& site : structure.sites) {
    site.x *= factor[0];
    site.y *= factor[1];
    site.z *= factor[2];
  }
  return with_fractional_sites(std::move(structure));
}

// The older layout has no species line: its sixth line holds the counts,
// which would be read as species names and the mode line as counts.
void refuse_missing_species_line(std::vector<std::string> const& species, std::string const& path) {
  if (species.empty()) return;
  for (std::string const& name : species) {
    try {
      read_whole_int(name);
    } catch (std::exception const&) {
      return;
    }
  }
  fail("POSCAR has no species line: line 6 holds the counts (\"", join_words(species),
       "\"); write the species names on a line of their own before the counts: ", path);
}

}  // namespace

std::array<long double, 3> parse_lattice_vector(std::string const& line, std::string const& axis,
                                                TextPlace const& place) {
  std::vector<std::string> const tokens = split_whitespace(line);
  if (tokens.size() < 3) fail("POSCAR ", axis, " must have at least 3 numeric values");
  return {read_real(tokens[0], place), read_real(tokens[1], place), read_real(tokens[2], place)};
}

zel::StructureModel parse_poscar_file(std::string const& path) {
  std::optional<std::vector<std::string>> const read = read_text_lines(path);
  if (!read) fail("Could not open POSCAR file: ", path_text(path));
  std::vector<std::string> const& lines = *read;
  if (lines.size() < 8) fail("POSCAR is too short: ", path);

  zel::StructureModel structure;
  structure.title = trim_whitespace(lines[0]);

  std::vector<std::string> const scale_tokens = split_whitespace(lines[1]);
  if (scale_tokens.empty()) fail("POSCAR scale line is empty: ", path);
  std::vector<long double> const scale = scale_numbers(scale_tokens, path);

  // Braced initialisation reads the lines in order, a before b before c.
  Lattice const written{parse_lattice_vector(lines[2], "a", {path, 3}), parse_lattice_vector(lines[3], "b", {path, 4}),
                        parse_lattice_vector(lines[4], "c", {path, 5})};
  Vec3 const factor = component_factors(scale, written, path);
  for (std::size_t k = 0; k < 3; ++k) {
    structure.lattice.a[k] = factor[k] * written.a[k];
    structure.lattice.b[k] = factor[k] * written.b[k];
    structure.lattice.c[k] = factor[k] * written.c[k];
  }

  std::vector<std::string> const species = split_whitespace(lines[5]);
  refuse_missing_species_line(species, path);
  // The names reach Python as text, and one that cannot be decoded would
  // fail only there, without saying where.
  if (!is_utf8(lines[5])) fail("POSCAR species line is not UTF-8 (in ", path, ", line 6): save the file as UTF-8");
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
  if (!structure.fractional_coordinates) return convert_cartesian_sites(std::move(structure), factor, path);
  return structure;
}

}  // namespace zel::adapter
