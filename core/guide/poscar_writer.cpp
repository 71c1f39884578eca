#include "core/guide/poscar_writer.hpp"

#include <array>

#include "core/model/ewald.hpp"

namespace zel::guide_steps {

namespace {

std::string format_poscar_vector_line(long double x, long double y, long double z) {
  return " " + format_fixed10(x) + " " + format_fixed10(y) + " " + format_fixed10(z);
}

std::string format_poscar_vector_line(std::array<long double, 3> const& v) {
  return format_poscar_vector_line(v[0], v[1], v[2]);
}

}  // namespace

std::string write_poscar_text(ReadyModel const& ready) {
  CancelPoll idle;
  return write_poscar_text(ready, idle);
}

std::string write_poscar_text(ReadyModel const& ready, CancelPoll& poll) {
  std::string text = ready.output_prefix + "\n";
  text += "1.0\n";
  text += format_poscar_vector_line(ready.lattice.a) + "\n";
  text += format_poscar_vector_line(ready.lattice.b) + "\n";
  text += format_poscar_vector_line(ready.lattice.c) + "\n";
  std::string species = " ";
  std::string counts = " ";
  for (std::size_t i = 0; i < ready.poscar_species_counts.size(); ++i) {
    if (i > 0) {
      species += " ";
      counts += " ";
    }
    species += ready.poscar_species_counts[i].kind;
    counts += std::to_string(ready.poscar_species_counts[i].count);
  }
  text += species + "\n" + counts + "\n";
  text += "Direct\n";
  for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
    poll.check();
    if (i > 0) text += "\n";
    text += format_poscar_vector_line(ready.atoms[i].x, ready.atoms[i].y, ready.atoms[i].z);
  }
  return text;
}

}  // namespace zel::guide_steps
