// Conversions between a ready model and the structure its atoms describe.
#pragma once

#include "core/model/records.hpp"

namespace zel::solve_steps {

// The cell the ready model's atoms describe (expansion and recipes ignored).
StructureModel structure_from_ready(ReadyModel const& ready);

// A ready model describing the structure's cell directly (expansion 1, 1, 1),
// so that the full Ewald evaluation applies to any structure.
ReadyModel ready_view_from_structure(StructureModel const& structure, int rg_find_factor);

}  // namespace zel::solve_steps
