// The primitive cell of a ready model as POSCAR text (species line, direct
// coordinates, unscaled lattice).
#pragma once

#include <string>

#include "core/model/cancel_poll.hpp"
#include "core/model/records.hpp"

namespace zel::guide_steps {

// Species and counts come from poscar_species_counts alone and the atoms are
// written in their stored order; the last atom line has no line feed.
std::string write_poscar_text(ReadyModel const& ready);
// The same, checking `poll` between atom lines.
std::string write_poscar_text(ReadyModel const& ready, CancelPoll& poll);

}  // namespace zel::guide_steps
