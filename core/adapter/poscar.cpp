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
// error is the number reader's), and the first token that is not a whole
// number ends them, so that a comment after the scale ("1.0 2x2x1
// supercell") is no scale.
std::vector<long double> scale_numbers(std::vector<std::string> const& tokens, std::string const& path) {
  std::vector<long double> numbers{read_real(tokens[0], {path, 2})};
  for (std::size_t i = 1; i < tokens.size() && is_real_token(tokens[i]); ++i) {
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

// "1 name", "4 names".
std::string how_many(std::size_t n, char const* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The counts that open the count line (line 7), one per species of the
// species line (line 6); what follows them is a comment ("4 4 ! atoms"). A
// token that stands where a count is still needed is read as one, so that a
// broken count ("4x") names itself.
std::vector<int> species_counts(std::string const& species_line, std::size_t n_species, std::string const& count_line,
                                std::string const& path) {
  std::vector<std::string> const tokens = split_whitespace(count_line);
  std::vector<int> counts;
  std::size_t t = 0;
  for (; t < tokens.size() && is_integer_token(tokens[t]); ++t) counts.push_back(read_int(tokens[t], {path, 7}));
  if (counts.size() < n_species && t < tokens.size()) read_int(tokens[t], {path, 7});
  if (counts.size() != n_species) {
    fail("Species/count mismatch in POSCAR: ", path, ": ", how_many(n_species, "name"), " on line 6 (\"",
         trim_whitespace(species_line), "\") but ", how_many(counts.size(), "count"), " on line 7 (\"",
         trim_whitespace(count_line), "\"): write one count per species name",
         counts.size() < n_species ? "; the species line takes no comment" : "");
  }
  return counts;
}

// A species as written, or, for a potential's title with its hash as newer
// CONTCAR files write it ("Mg_pv/a1b2c3"), the element before its first "_"
// or "/"; a name without "/" ("Mg_pv") is kept as written.
std::string species_name(std::string const& token, std::string const& path) {
  if (token.find('/') == std::string::npos) return token;
  std::string const element = token.substr(0, token.find_first_of("_/"));
  if (element.empty()) {
    fail("POSCAR species \"", token, "\" names no element before its \"", token[0], "\" (in ", path,
         ", line 6): write the element first, as in Mg_pv/a1b2c3");
  }
  return element;
}

// Which atom a coordinate line stands for: atom `index` (from 0) of the
// `count` atoms of `kind`.
struct AtomOfKind {
  std::string const& kind;
  int index = 0;
  int count = 0;
};

// A coordinate line without three tokens, named with its text and the atom
// it stands for. A blank mode line reads as direct and pushes the real mode
// line among the atoms, so when the first atom line fails after one, the
// blank line is named too.
[[noreturn]] void refuse_coordinate_line(std::string const& line, TextPlace const& place, AtomOfKind const& atom,
                                         bool after_blank_mode_line) {
  std::ostringstream message = classic_stream();
  message << "Malformed coordinate line in POSCAR: " << place.path << " (line " << place.line << ": \""
          << trim_whitespace(line) << "\"): expected the three coordinates of " << atom.kind << " atom "
          << atom.index + 1 << " of " << atom.count;
  if (after_blank_mode_line) {
    message << "; line " << place.line - 1 << ", read as the coordinate mode, is blank: remove it";
  }
  fail(message.str());
}

// The next line, or the error `missing` when the file has ended.
std::string const& next_line(TextLineSource& source, std::string& line, char const* missing, std::string const& path) {
  if (!source.next(line)) fail(missing, path);
  return line;
}

}  // namespace

std::array<long double, 3> parse_lattice_vector(std::string const& line, std::string const& axis,
                                                TextPlace const& place) {
  std::vector<std::string> const tokens = split_whitespace(line);
  if (tokens.size() < 3) fail("POSCAR ", axis, " must have at least 3 numeric values");
  return {read_real(tokens[0], place), read_real(tokens[1], place), read_real(tokens[2], place)};
}

zel::StructureModel parse_poscar_file(std::string const& path) {
  CancelPoll idle;
  return parse_poscar_file(path, idle);
}

zel::StructureModel parse_poscar_file(std::string const& path, CancelPoll& poll) {
  // Line by line, up to the last atom: what follows (a density grid of
  // gigabytes) is never read. Only the species reach Python as text, so a
  // title or an atom label in another encoding is no fault.
  TextLineSource source(path, poll, {"POSCAR", false});
  if (!source.opened()) fail("Could not open POSCAR file: ", path_text(path));
  std::vector<std::string> head;
  std::string line;
  while (head.size() < 8 && source.next(line)) head.push_back(line);
  if (head.size() < 8) fail("POSCAR is too short: ", path);

  zel::StructureModel structure;
  structure.title = trim_whitespace(head[0]);

  std::vector<std::string> const scale_tokens = split_whitespace(head[1]);
  if (scale_tokens.empty()) fail("POSCAR scale line is empty: ", path);
  std::vector<long double> const scale = scale_numbers(scale_tokens, path);

  // Braced initialisation reads the lines in order, a before b before c.
  Lattice const written{parse_lattice_vector(head[2], "a", {path, 3}), parse_lattice_vector(head[3], "b", {path, 4}),
                        parse_lattice_vector(head[4], "c", {path, 5})};
  Vec3 const factor = component_factors(scale, written, path);
  for (std::size_t k = 0; k < 3; ++k) {
    structure.lattice.a[k] = factor[k] * written.a[k];
    structure.lattice.b[k] = factor[k] * written.b[k];
    structure.lattice.c[k] = factor[k] * written.c[k];
  }

  std::vector<std::string> species = split_whitespace(head[5]);
  refuse_missing_species_line(species, path);
  // The names reach Python as text, and one that cannot be decoded would
  // fail only there, without saying where.
  if (!is_utf8(head[5])) fail("POSCAR species line is not UTF-8 (in ", path, ", line 6): save the file as UTF-8");
  for (std::string& name : species) name = species_name(name, path);
  std::vector<int> const counts = species_counts(head[5], species.size(), head[6], path);

  std::string mode = trim_whitespace(head[7]);
  std::size_t first_coordinate_line = 8;  // 0-based index
  if (!mode.empty() && (mode[0] == 'S' || mode[0] == 's')) {
    mode = trim_whitespace(next_line(source, line, "POSCAR ended after Selective dynamics line: ", path));
    first_coordinate_line = 9;
  }
  // Only the first letter counts: C or K is Cartesian, anything else direct.
  structure.fractional_coordinates =
      mode.empty() || !(mode[0] == 'C' || mode[0] == 'c' || mode[0] == 'K' || mode[0] == 'k');

  // 64-bit: counts near the 32-bit limit must not overflow the sum.
  std::int64_t needed = static_cast<std::int64_t>(first_coordinate_line);
  for (int count : counts) needed += count;
  if (needed < 0) fail("POSCAR has fewer coordinate lines than expected: ", path);

  std::size_t index = first_coordinate_line;
  for (std::size_t s = 0; s < species.size(); ++s) {
    // Negative counts lower the sum above but not the lines read here.
    for (int n = 0; n < counts[s]; ++n) {
      std::vector<std::string> const tokens =
          split_whitespace(next_line(source, line, "POSCAR has fewer coordinate lines than expected: ", path));
      if (tokens.size() < 3) {
        refuse_coordinate_line(line, {path, index + 1}, {species[s], n, counts[s]},
                               mode.empty() && index == first_coordinate_line);
      }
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
