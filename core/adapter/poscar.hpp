// Reader of crystal structures in the POSCAR layout with a species line.
#pragma once

#include <array>
#include <string>

#include "core/adapter/text_lines.hpp"
#include "core/model/records.hpp"

namespace zel::adapter {

// The first three tokens of a lattice line as reals; fewer raise
// "POSCAR <axis> must have at least 3 numeric values". `place` is where the
// line stands, for the number errors.
std::array<long double, 3> parse_lattice_vector(std::string const& line, std::string const& axis,
                                                TextPlace const& place);

// Title, scaled lattice and one site per atom with oxidation 0, always in
// fractional coordinates. A positive scale multiplies the vectors, a negative
// one is the cell volume in angstrom^3 and rescales them to it; three positive
// scale numbers multiply the Cartesian x, y and z components of the vectors
// (two, more than three, or three with one not positive are an error). Direct
// coordinates are kept as written; Cartesian ones are multiplied by the same
// factors as the vectors and converted to fractions of the scaled lattice.
// Throws "Could not open POSCAR file: " + path and the format errors of the
// file, among them a zero or non-finite scale and a lattice without volume
// where one is needed; number conversions throw their own ("stoi", "stold")
// followed by the file and line.
zel::StructureModel parse_poscar_file(std::string const& path);

}  // namespace zel::adapter
