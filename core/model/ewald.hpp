// Ewald energy of the periodic supercell a ready model describes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/ewald_geometry.hpp"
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
// image factor and chop level are the arguments. The energy is the periodic
// crystal's at every factor: the walks reach all that the cut-offs admit.
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level);
// The same, checking `poll` between blocks of real-space pairs and between
// reciprocal vectors, so that a sum over thousands of sites can be cancelled
// within a fraction of a second; the result is the same to the last bit.
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll);

// The same with the walk over image cells and reciprocal vectors given:
// ImageWalk::factor_shells is the guide's search for a settled factor, every
// other pricing is periodic (ewald_geometry.hpp).
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll, ImageWalk walk);

// What one full sum learnt of its sites' real-space part, so that the same
// sites can be summed again for other charges without forming their
// distances: the admitted terms in summing order, each noted by the number of
// its distance among the distinct ones, and their partners by the blocks of
// up to 16 consecutive sites the sum walks, each with the mask of its
// admitted sites. Only supercells whose distances repeat can be recorded.
struct EwaldReplay {
  // Partners first + k for the bits k of mask, ascending.
  struct Block {
    std::uint16_t first = 0;
    std::uint16_t mask = 0;
  };
  bool recorded = false;
  // The geometry, compared bit for bit before a replay.
  Lattice cell;
  int rg_find_factor = 0;
  long double tol = 0.0L;
  std::vector<long double> fx, fy, fz;  // fractional supercell coordinates, in summing order
  // Site i's blocks are [block_end[i - 1], block_end[i]) (from 0 for i = 0).
  std::vector<std::uint64_t> block_end;
  std::vector<Block> blocks;
  std::vector<std::uint16_t> distance;                // per term, its entry in `distances`
  std::vector<std::array<long double, 2>> distances;  // (d, erfc(alpha d))
};

// All a full sum's reciprocal part needs of its charges: per admitted
// reciprocal vector, in admission order, the sums over the sites in site
// order of q cos(G.r) and of q sin(G.r).
struct StructureFactorSums {
  std::vector<long double> cos_sums;
  std::vector<long double> sin_sums;
};

// As evaluate_ready_energy, and records `replay` when every distance repeats
// enough to be numbered and the record takes at most a quarter of the memory
// of an energy cache of the same sites (n^2 + 2nK extended reals for n sites
// and K reciprocal vectors); `replay` is left empty otherwise.
EwaldEnergyResult evaluate_ready_energy_recording(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                                  CancelPoll& poll, EwaldReplay& replay);
// The bits of evaluate_ready_energy. When `replay` was recorded on the same
// lattice, positions, image factor and chop level, the real part is replayed
// and the reciprocal part formed from `sums` (when given, with one entry per
// vector): these must be the sums of the model's sites and charges. Summed
// afresh otherwise.
EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll, EwaldReplay const& replay, StructureFactorSums const* sums);

// Whether evaluate_ready_energy would replay `replay` for these arguments.
// Exported for the tests only.
bool ewald_replay_fits(EwaldReplay const& replay, ReadyModel const& ready, int rg_find_factor, long double chop_level);

// True when the full sum of `ready` takes its lattice, its sites' fractional
// coordinates and charges from `structure` bit for bit and in order: then its
// phases are those of tables built on the structure as (G.x + G.y) + G.z of
// fractional_to_cartesian(site.x, site.y, site.z, lattice), the products
// being the same in either order.
bool ewald_sites_are(ReadyModel const& ready, StructureModel const& structure);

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
                                                        long double chop_level, ImageWalk walk = ImageWalk::periodic);

// "RGFindFactor= <rg>: total_e= <e> eV (<e/n> eV/atom, Nsite= <n>)<suffix>"
std::string format_ewald_log_line(int rg_find_factor, long double total_e, unsigned long n_site,
                                  std::string const& suffix);

// Fixed notation with exactly 10 decimals, as a stream with std::fixed and precision 10.
std::string format_fixed10(long double value);

}  // namespace zel
