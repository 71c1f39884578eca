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
// Read as the files that tools write them: the scale numbers are the leading
// whole numbers of line 2 (a comment may follow), the counts the leading
// integers of line 7, a species written as a potential's title with its hash
// ("Mg_pv/a1b2c3") names its element, and a mode line whose first letter is
// C or K is Cartesian, any other direct.
// The file is read line by line up to its last atom line, asking `poll`
// between lines and while the file keeps the reader waiting; what follows
// the atoms (a density grid) is never read.
zel::StructureModel parse_poscar_file(std::string const& path);
zel::StructureModel parse_poscar_file(std::string const& path, CancelPoll& poll);

}  // namespace zel::adapter
