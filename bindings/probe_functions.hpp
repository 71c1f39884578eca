// Energy-cache probes: incremental energies checked against direct
// evaluations on a small ready model.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/sequence_snapshot.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"

namespace zel::bindings {

namespace py = pybind11;

// All 13 counters in record order.
py::dict swap_cache_stats_to_dict(zel::solve_steps::SwapCacheStats const& stats);

// The ready model arrives as a dictionary beside two site indices, given as unsigned 64-bit
// values, and its own rg_find_factor and chop_level arguments; the result comes back as a
// dictionary.
py::dict wrap_probe_swap_real_delta(py::dict const& ready, std::uint64_t site_a, std::uint64_t site_b,
                                    int rg_find_factor, long double chop_level);

// Each of the three lists is a SequenceSnapshot, so it is copied from one tuple snapshot of its
// items and not sized by the argument's __len__.
py::dict wrap_probe_site_update_delta(py::dict const& ready, SequenceSnapshot<std::uint64_t> const& changed_indices,
                                      SequenceSnapshot<long double> const& new_oxidation_list,
                                      SequenceSnapshot<std::string> const& new_kind_list, int rg_find_factor,
                                      long double chop_level);

}  // namespace zel::bindings
