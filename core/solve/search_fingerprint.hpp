// A small digest of what makes two ranks' searches one search: the ready
// model, the options that decide which candidates are priced and how the
// results are improved, and the number of ranks. Ranks exchange it in their
// first exchange and carry it in their local reductions, so that ranks handed
// different inputs fail with an error instead of a combined result that looks
// complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/solve/solve_records.hpp"

namespace zel::solve_steps {

// Never 0: 0 stands for "not known" (a rank that failed before it had an
// input, or a reduction written by hand).
//
// Digested: lattice, atoms, supercell_expansion, rg_find_factor, chop_level
// and recipes of the model (not its output prefix or POSCAR species counts);
// the options running_index_delta (only a time budget), local_enumeration_stride,
// mpi_adaptive_stride_sync, mpi_dynamic_chunking, the two stride overrides,
// adaptive_stride_scale_secondary and the swap stage's options; the runtime
// world_size. Not digested, since ranks may differ in them: offsets, window
// limits and counts, chunk-size limits, memory and progress options.
std::uint64_t search_fingerprint(SolveInput const& input);

// Empty when every known fingerprint agrees; otherwise the sentence naming
// the ranks that differ from the most common one (of equally common ones,
// the first), e.g. "rank 2 was given a different model or search options
// than ranks 0, 1".
std::optional<std::string> describe_fingerprint_disagreement(std::vector<RankFingerprint> const& ranks);

}  // namespace zel::solve_steps
