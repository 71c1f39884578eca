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

// Title, scaled lattice, one site per atom with oxidation 0 and coordinates
// exactly as written (never scaled or converted), and the coordinate mode.
// Throws "Could not open POSCAR file: " + path and the format errors of the
// file; number conversions throw their own ("stoi", "stold") followed by
// the file and line.
zel::StructureModel parse_poscar_file(std::string const& path);

}  // namespace zel::adapter
