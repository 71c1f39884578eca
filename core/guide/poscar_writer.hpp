// The primitive cell of a ready model as POSCAR text (species line, direct
// coordinates, unscaled lattice).
#pragma once

#include <string>

#include "core/model/cancel_poll.hpp"
#include "core/model/records.hpp"

namespace zel::guide_steps {

// The atoms are written in their stored order; the last atom line has no line
// feed. The species and counts lines are poscar_species_counts when those,
// read in order, give every atom its own kind, and otherwise the runs of the
// atoms' kinds (a kind may come twice), so the text always reads back to the
// atoms and their kinds. Fails on an atom whose kind is not one token and on
// an output prefix that is not one line (is_writable_label).
std::string write_poscar_text(ReadyModel const& ready);
// The same, checking `poll` between atom lines.
std::string write_poscar_text(ReadyModel const& ready, CancelPoll& poll);

}  // namespace zel::guide_steps
