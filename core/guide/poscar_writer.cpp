#include "core/guide/poscar_writer.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "core/guide/writable_label.hpp"
#include "core/model/ewald.hpp"

namespace zel::guide_steps {

namespace {

std::string format_poscar_vector_line(long double x, long double y, long double z) {
  return " " + format_fixed10(x) + " " + format_fixed10(y) + " " + format_fixed10(z);
}

std::string format_poscar_vector_line(std::array<long double, 3> const& v) {
  return format_poscar_vector_line(v[0], v[1], v[2]);
}

// Whether the entries, read in order as a POSCAR reader reads them, give
// every atom its own kind.
bool counts_describe_atoms(std::vector<CompositionEntry> const& counts, std::vector<ReadyAtom> const& atoms) {
  std::size_t next = 0;
  for (CompositionEntry const& entry : counts) {
    if (!is_writable_label(entry.kind, LabelShape::token)) return false;
    if (entry.count < 0 || static_cast<std::size_t>(entry.count) > atoms.size() - next) return false;
    for (int i = 0; i < entry.count; ++i) {
      if (atoms[next++].kind != entry.kind) return false;
    }
  }
  return next == atoms.size();
}

// The runs of equal kinds in the atoms' order; a kind that comes back after
// another gets a second entry.
std::vector<CompositionEntry> runs_of_kinds(std::vector<ReadyAtom> const& atoms) {
  std::vector<CompositionEntry> runs;
  for (ReadyAtom const& atom : atoms) {
    if (runs.empty() || runs.back().kind != atom.kind) runs.push_back(CompositionEntry{atom.kind, 0});
    ++runs.back().count;
  }
  return runs;
}

}  // namespace

std::string write_poscar_text(ReadyModel const& ready) {
  CancelPoll idle;
  return write_poscar_text(ready, idle);
}

std::string write_poscar_text(ReadyModel const& ready, CancelPoll& poll) {
  // The title is one line; a species line is split at blanks, so a kind must
  // be one token of it.
  require_writable_label(ready.output_prefix, LabelShape::line,
                         {"write_poscar_text", "output prefix", "a POSCAR title line"}, "the model");
  LabelPlace const species_line{"write_poscar_text", "kind", "a POSCAR species line"};
  for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
    require_writable_label(ready.atoms[i].kind, LabelShape::token, species_line, "atom ", i);
  }
  // Counts that do not give each atom its kind would have a reader relabel
  // the atoms; the atoms' own runs always do.
  std::vector<CompositionEntry> const species = counts_describe_atoms(ready.poscar_species_counts, ready.atoms)
                                                    ? ready.poscar_species_counts
                                                    : runs_of_kinds(ready.atoms);
  std::string text = ready.output_prefix + "\n";
  text += "1.0\n";
  text += format_poscar_vector_line(ready.lattice.a) + "\n";
  text += format_poscar_vector_line(ready.lattice.b) + "\n";
  text += format_poscar_vector_line(ready.lattice.c) + "\n";
  std::string kinds = " ";
  std::string counts = " ";
  for (std::size_t i = 0; i < species.size(); ++i) {
    if (i > 0) {
      kinds += " ";
      counts += " ";
    }
    kinds += species[i].kind;
    counts += std::to_string(species[i].count);
  }
  text += kinds + "\n" + counts + "\n";
  text += "Direct\n";
  for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
    poll.check();
    if (i > 0) text += "\n";
    text += format_poscar_vector_line(ready.atoms[i].x, ready.atoms[i].y, ready.atoms[i].z);
  }
  return text;
}

}  // namespace zel::guide_steps
