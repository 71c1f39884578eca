// Ewald energy of the periodic supercell a ready model describes.
#pragma once

#include <cstdint>
#include <string>

#include "core/model/records.hpp"

namespace zel {

class CancelPoll;

struct EwaldEnergyResult {
  int rg_find_factor = 0;    // image factor the evaluation used
  std::uint64_t n_site = 0;  // na*nb*nc*(number of atoms), 64-bit product
  long double total = 0.0L;  // (real + point) + recip, eV
  long double real = 0.0L;   // real-space part, eV
  long double point = 0.0L;  // self part, eV
  long double recip = 0.0L;  // reciprocal-space part, eV
};

// Reads only the lattice, atoms and supercell expansion of the model; the
// image factor and chop level are the arguments.
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level);
// The same, checking `poll` between blocks of real-space pairs and between
// reciprocal vectors, so that a sum over thousands of sites can be cancelled
// within a fraction of a second; the result is the same to the last bit.
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll);

// One evaluation together with the sizes of its sums, for benchmarks and
// diagnostics; `result` equals what evaluate_ready_energy returns.
struct EwaldEnergyWithCounts {
  EwaldEnergyResult result;
  std::uint64_t image_cells = 0;         // admitted image cells, origin cell included
  std::uint64_t reciprocal_vectors = 0;  // admitted reciprocal vectors
  std::uint64_t real_terms = 0;          // admitted real-space pair terms
  std::uint64_t screening_calls = 0;     // erfcl calls; repeated distances reuse the first one's value
  std::uint64_t phase_calls = 0;         // sincosl calls; repeated phases reuse the first one's value
};

// Exported for the tests and bench_ewald only.
EwaldEnergyWithCounts evaluate_ready_energy_with_counts(ReadyModel const& ready, int rg_find_factor,
                                                        long double chop_level);

// "RGFindFactor= <rg>: total_e= <e> eV (<e/n> eV/atom, Nsite= <n>)<suffix>"
std::string format_ewald_log_line(int rg_find_factor, long double total_e, unsigned long n_site,
                                  std::string const& suffix);

// Fixed notation with exactly 10 decimals, as a stream with std::fixed and precision 10.
std::string format_fixed10(long double value);

}  // namespace zel
