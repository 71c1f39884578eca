#include "core/model/ewald.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald_geometry.hpp"
#include "core/model/exact_bits.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/number_text.hpp"

namespace zel {
namespace {

constexpr long double k_coulomb_half = 7.199822735293115L;  // exactly half of ewald_k_coulomb

struct ChargeList {
  std::vector<long double> fx, fy, fz;  // fractional supercell coordinates
  std::vector<long double> x, y, z;     // Cartesian, angstrom
  std::vector<long double> q;           // charge in e
  std::size_t size() const { return q.size(); }
};

ChargeList build_charge_list(ReadyModel const& ready, Lattice const& cell) {
  ChargeList list;
  std::size_t const count = solve_steps::count_supercell_sites(ready);
  if (count == 0) {
    return list;
  }
  for (auto* v : {&list.fx, &list.fy, &list.fz, &list.x, &list.y, &list.z, &list.q}) {
    v->reserve(count);
  }
  auto const& e = ready.supercell_expansion;
  solve_steps::for_each_supercell_site(ready, [&](ReadyAtom const& atom, int i, int j, int k) {
    long double const fx = solve_steps::supercell_fraction(atom.x, i, e[0]);
    long double const fy = solve_steps::supercell_fraction(atom.y, j, e[1]);
    long double const fz = solve_steps::supercell_fraction(atom.z, k, e[2]);
    Vec3 const r = fractional_to_cartesian(fx, fy, fz, cell);
    list.fx.push_back(fx);
    list.fy.push_back(fy);
    list.fz.push_back(fz);
    list.x.push_back(r[0]);
    list.y.push_back(r[1]);
    list.z.push_back(r[2]);
    list.q.push_back(atom.oxidation);
  });
  return list;
}

// Image-cell positions, cell-major (origin cell first), recomputed from the
// shifted fractional coordinates; charges are the same in every cell.
struct ImagePositions {
  std::size_t n_cells = 0;
  std::vector<long double> x, y, z;
};

ImagePositions build_image_positions(ChargeList const& charges, std::vector<ImageOffset> const& offsets,
                                     Lattice const& cell, CancelPoll& poll) {
  ImagePositions images;
  std::size_t const n = charges.size();
  images.n_cells = offsets.size() + 1;
  images.x = charges.x;
  images.y = charges.y;
  images.z = charges.z;
  std::size_t total = 0;
  if (__builtin_mul_overflow(images.n_cells, n, &total)) {
    throw std::length_error("evaluate_ready_energy: image cells exceed the largest possible list");
  }
  for (auto* v : {&images.x, &images.y, &images.z}) {
    v->reserve(total);
  }
  for (ImageOffset const& offset : offsets) {
    poll.check();
    long double const i = static_cast<long double>(offset[0]);
    long double const j = static_cast<long double>(offset[1]);
    long double const k = static_cast<long double>(offset[2]);
    for (std::size_t e = 0; e < n; ++e) {
      Vec3 const r = fractional_to_cartesian(charges.fx[e] + i, charges.fy[e] + j, charges.fz[e] + k, cell);
      images.x.push_back(r[0]);
      images.y.push_back(r[1]);
      images.z.push_back(r[2]);
    }
  }
  return images;
}

// Bounding box of a run of consecutive entries of one image cell. Entries with
// a NaN coordinate may fall outside it: their pairs are dropped anyway.
struct Block {
  std::size_t cell_start = 0;  // index of the cell's first entry in the cell-major arrays
  std::size_t begin = 0;
  std::size_t end = 0;
  long double lo[3];
  long double hi[3];
};

constexpr std::size_t block_size = 16;

std::vector<Block> build_blocks(ImagePositions const& images, std::size_t n) {
  std::vector<Block> blocks;
  std::vector<long double> const* axes[3] = {&images.x, &images.y, &images.z};
  for (std::size_t cell = 0; cell < images.n_cells; ++cell) {
    for (std::size_t first = 0; first < n; first += block_size) {
      Block block;
      block.cell_start = cell * n;
      block.begin = cell * n + first;
      block.end = cell * n + std::min(n, first + block_size);
      for (int d = 0; d < 3; ++d) {
        std::vector<long double> const& v = *axes[d];
        block.lo[d] = v[block.begin];
        block.hi[d] = v[block.begin];
        for (std::size_t e = block.begin + 1; e < block.end; ++e) {
          block.lo[d] = std::min(block.lo[d], v[e]);
          block.hi[d] = std::max(block.hi[d], v[e]);
        }
      }
      blocks.push_back(block);
    }
  }
  return blocks;
}

// Gap of one coordinate to a box side, formed like the pair difference. As
// rounding is monotonic, no pair of the box has a smaller rounded difference.
// Written as selects, not branches: which side a row's site falls on changes
// from block to block. lo - v > 0 exactly when v < lo (gradual underflow keeps
// a difference of unequal values nonzero), and NaN gives 0 either way.
long double side_gap(long double v, long double lo, long double hi) {
  long double const below = lo - v;
  long double const above = v - hi;
  long double const gap = above > 0.0L ? above : 0.0L;
  return below > 0.0L ? below : gap;
}

// The blocks' boxes again in double precision, for a first screen far
// cheaper than the extended test. Its gaps are shrunk by `slack`, far more
// than the roundings of both precisions can move a gap, and its bound lies
// above the extended one, so every block the extended test admits passes: it
// only saves work. Coordinates beyond the double range turn it off.
struct CoarseBlocks {
  std::vector<double> lo[3];
  std::vector<double> hi[3];
  double slack = 0.0;  // angstrom
  double bound = 0.0;  // squared gap from which on no pair of the block is near
  bool usable = false;
};

CoarseBlocks build_coarse_blocks(std::vector<Block> const& blocks, ImagePositions const& images, long double reject2) {
  CoarseBlocks coarse;
  long double scale = 1.0L;
  for (auto const* v : {&images.x, &images.y, &images.z}) {
    for (long double c : *v) {
      scale = fmaxl(scale, fabsl(c));
    }
  }
  long double const bound = reject2 * (1.0L + 1e-9L);
  coarse.usable = scale < 1e300L && bound < 1e300L;
  if (!coarse.usable) {
    return coarse;
  }
  coarse.slack = static_cast<double>(scale * 1e-9L);
  coarse.bound = static_cast<double>(bound);
  for (int d = 0; d < 3; ++d) {
    coarse.lo[d].reserve(blocks.size());
    coarse.hi[d].reserve(blocks.size());
    for (Block const& block : blocks) {
      coarse.lo[d].push_back(static_cast<double>(block.lo[d]));
      coarse.hi[d].push_back(static_cast<double>(block.hi[d]));
    }
  }
  return coarse;
}

double coarse_gap(double v, double lo, double hi, double slack) {
  double const below = lo - v;
  double const above = v - hi;
  double const gap = (below > 0.0 ? below : (above > 0.0 ? above : 0.0)) - slack;
  return gap > 0.0 ? gap : 0.0;
}

// Indices of the blocks that pass the coarse screen for a site, in order.
std::size_t screen_blocks(CoarseBlocks const& coarse, long double xi, long double yi, long double zi,
                          std::vector<std::size_t>& passed) {
  std::size_t const count = passed.size();
  if (!coarse.usable) {
    for (std::size_t b = 0; b < count; ++b) {
      passed[b] = b;
    }
    return count;
  }
  double const x = static_cast<double>(xi);
  double const y = static_cast<double>(yi);
  double const z = static_cast<double>(zi);
  std::size_t kept = 0;
  for (std::size_t b = 0; b < count; ++b) {
    double const gx = coarse_gap(x, coarse.lo[0][b], coarse.hi[0][b], coarse.slack);
    double const gy = coarse_gap(y, coarse.lo[1][b], coarse.hi[1][b], coarse.slack);
    double const gz = coarse_gap(z, coarse.lo[2][b], coarse.hi[2][b], coarse.slack);
    passed[kept] = b;
    kept += (gx * gx + gy * gy) + gz * gz < coarse.bound ? 1 : 0;
  }
  return kept;
}

// Counts of one evaluation's sums, beside its energies.
struct SumCounts {
  std::uint64_t real_terms = 0;
  std::uint64_t screening_calls = 0;  // erfcl calls: the distinct pair distances when they repeat
  std::uint64_t phase_calls = 0;      // sincosl calls: the distinct phases when they repeat
};

// Bytes a replay record may take; recording stops once it would need more.
struct RecordRoom {
  std::size_t max_bytes = 0;
  static std::size_t bytes(EwaldReplay const& record) {
    return record.distance.size() * sizeof(std::uint16_t) + record.blocks.size() * sizeof(EwaldReplay::Block) +
           record.block_end.size() * sizeof(std::uint64_t);
  }
  // After `rows` of `all` rows: the record still fits, and rows like these
  // will not outgrow it (a supercell's rows hold about as many terms each),
  // so that a record bound to fail stops early.
  bool fits(EwaldReplay const& record, std::size_t rows, std::size_t all) const {
    long double const used = static_cast<long double>(bytes(record));
    long double const projected =
        rows == 0 ? 0.0L : used * static_cast<long double>(all) / static_cast<long double>(rows);
    return used <= static_cast<long double>(max_bytes) && projected <= 1.25L * static_cast<long double>(max_bytes);
  }
};

void forget(EwaldReplay* record) {
  if (record != nullptr) *record = EwaldReplay{};
}

// Sum over charge i, image cell, charge j (in this order) of
// ((erfc(alpha d) q_j) q_i) / d for tol < d < rmax. With a record, each
// admitted term is noted in it too; a record that cannot be kept is emptied
// and `record` set to null.
long double sum_real_space(ChargeList const& charges, ImagePositions const& images, EwaldSplitting const& split,
                           long double tol, SumCounts& counts, CancelPoll& poll, EwaldReplay*& record,
                           RecordRoom const& room) {
  std::size_t const n = charges.size();
  if (n == 0) {
    return 0.0L;
  }
  std::vector<Block> const blocks = build_blocks(images, n);
  // Any d2 at or above this bound rounds to a square root of at least rmax.
  long double const reject2 = nextafterl(split.rmax * split.rmax, std::numeric_limits<long double>::infinity());
  CoarseBlocks const coarse = build_coarse_blocks(blocks, images, reject2);
  std::vector<std::size_t> passed(blocks.size());
  long double const* px = images.x.data();
  long double const* py = images.y.data();
  long double const* pz = images.z.data();
  long double const* q = charges.q.data();
  // (d, erfc(alpha d)) by d^2: supercells repeat the same pair distances bit
  // for bit, and d is a function of d^2, so the square root is memoised too.
  std::size_t pairs = 0;
  if (__builtin_mul_overflow(n, images.x.size(), &pairs)) {
    pairs = std::numeric_limits<std::size_t>::max() / 2;
  }
  ExactMemo<2> screened_by_d2(pairs);
  auto screened_pair = [&split](long double r2) { return screened_distance(r2, split.alpha); };
  std::array<long double, block_size> terms;
  std::array<long double, block_size> near_d2;
  std::array<std::size_t, block_size> near_at;
  std::array<long double, 2> scratch{};
  std::array<std::uint16_t, block_size> numbers;
  static_assert(block_size <= 16, "a recorded block's terms are a 16-bit mask");
  if (record != nullptr) {
    // Reserved, not touched: the pages cost only as they are written, and
    // the lists never move. Every block noted holds a term, so that a record
    // within its room holds at most max_bytes / 6 blocks; a row, noted
    // before the room is checked, adds at most one term per image entry and
    // one block per image block.
    record->block_end.reserve(n);
    record->distance.reserve(room.max_bytes / sizeof(std::uint16_t) + images.x.size());
    record->blocks.reserve(room.max_bytes / (sizeof(std::uint16_t) + sizeof(EwaldReplay::Block)) + blocks.size());
  }
  // Looked up while the distances repeat, judged row by row.
  bool memoised = true;
  std::size_t lookups = 0;
  std::size_t direct = 0;
  long double z = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    long double const xi = charges.x[i];
    long double const yi = charges.y[i];
    long double const zi = charges.z[i];
    long double const qi = q[i];
    memoised = memoised && screened_by_d2.worth_looking(lookups);
    if (record != nullptr && !(memoised && room.fits(*record, i, n))) {
      forget(record);
      record = nullptr;
    }
    std::size_t asked = 0;
    std::size_t const candidates = screen_blocks(coarse, xi, yi, zi, passed);
    for (std::size_t c = 0; c < candidates; ++c) {
      Block const& block = blocks[passed[c]];
      long double const gx = side_gap(xi, block.lo[0], block.hi[0]);
      long double const gy = side_gap(yi, block.lo[1], block.hi[1]);
      long double const gz = side_gap(zi, block.lo[2], block.hi[2]);
      if (!((gx * gx + gy * gy) + gz * gz < reject2)) {
        continue;
      }
      poll.check();  // per admitted block: a row alone may take milliseconds
      // The block's squared distances first, the near ones packed without a
      // branch (which entries pass changes from row to row); then their
      // values, their terms, and last the terms' sum in order: the running
      // sum then waits on nothing but its own additions.
      std::size_t near = 0;
      for (std::size_t e = block.begin; e < block.end; ++e) {
        long double const dx = px[e] - xi;
        long double const dy = py[e] - yi;
        long double const dz = pz[e] - zi;
        long double const d2 = (dx * dx + dy * dy) + dz * dz;
        near_d2[near] = d2;
        near_at[near] = e - block.cell_start;
        near += d2 < reject2 ? 1 : 0;
      }
      asked += near;
      std::size_t admitted = 0;
      auto add_terms = [&](auto value_of, auto note) {
        for (std::size_t t = 0; t < near; ++t) {
          std::array<long double, 2> const& pair = value_of(near_d2[t]);
          long double const d = pair[0];
          if (tol < d && d < split.rmax) {
            note(admitted, near_at[t]);
            terms[admitted++] = real_pair_term(pair, q[near_at[t]], qi);
          }
        }
      };
      auto no_note = [](std::size_t, std::size_t) {};
      if (record != nullptr) {
        // The same terms, each noted by its distance's number and its place
        // in the block.
        std::uint32_t number = 0;
        std::uint32_t seen = 0;  // the numbers or-ed: past 16 bits once one was not kept
        std::size_t const first = block.begin - block.cell_start;
        std::uint32_t mask = 0;
        add_terms(
            [&](long double const& d2) -> std::array<long double, 2> const& {
              number = screened_by_d2.find_or_add(d2, screened_pair);
              return screened_by_d2.value(number);
            },
            [&](std::size_t at, std::size_t partner) {
              seen |= number;
              numbers[at] = static_cast<std::uint16_t>(number);
              mask |= std::uint32_t{1} << (partner - first);
            });
        static_assert(ExactMemo<2>::not_kept > UINT16_MAX, "a kept number fits 16 bits, not_kept does not");
        if (seen > UINT16_MAX) {
          forget(record);
          record = nullptr;
        } else if (admitted != 0) {
          record->blocks.push_back({static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(mask)});
          record->distance.insert(record->distance.end(), numbers.begin(),
                                  numbers.begin() + static_cast<std::ptrdiff_t>(admitted));
        }
      } else if (memoised) {
        add_terms([&](long double const& d2)
                      -> std::array<long double, 2> const& { return screened_by_d2.get(d2, screened_pair); },
                  no_note);
      } else {
        add_terms([&](long double const& d2)
                      -> std::array<long double, 2> const& { return scratch = screened_pair(d2); },
                  no_note);
      }
      for (std::size_t t = 0; t < admitted; ++t) {
        z = z + terms[t];
      }
      counts.real_terms += admitted;
    }
    (memoised ? lookups : direct) += asked;
    if (record != nullptr) record->block_end.push_back(record->blocks.size());
  }
  counts.screening_calls = screened_by_d2.computed() + direct;
  if (record != nullptr) record->distances = screened_by_d2.kept();
  return z;
}

long double sum_reciprocal(ChargeList const& charges, std::vector<ReciprocalVector> const& vectors,
                           EwaldSplitting const& split, SumCounts& counts, CancelPoll& poll) {
  std::size_t const n = charges.size();
  long double const* x = charges.x.data();
  long double const* y = charges.y.data();
  long double const* zc = charges.z.data();
  long double const* q = charges.q.data();
  long double const width = split.eta * 4.0L;
  std::size_t phases = 0;
  if (__builtin_mul_overflow(n, vectors.size(), &phases)) {
    phases = std::numeric_limits<std::size_t>::max() / 2;
  }
  // (sin, cos) by phase: a supercell's phases repeat bit for bit across
  // sites and vectors.
  ExactMemo<2> sincos_by_phase(phases);
  auto sine_cosine = [](long double phase) { return phase_sine_cosine(phase); };
  // One vector's sines and cosines first, then the two sums in charge order:
  // the running sums then wait on nothing but their own additions.
  // The phases are written out before they are looked up, so that their
  // bits are read from memory rather than straight after the store.
  std::vector<long double> phase(n);
  std::vector<std::array<long double, 2>> sin_cos(n);
  // Looked up while the phases repeat, judged vector by vector.
  bool memoised = true;
  std::size_t lookups = 0;
  std::size_t direct = 0;
  long double j = 0.0L;
  for (ReciprocalVector const& g : vectors) {
    poll.check();
    long double const f = expl(-g.g2 / width);
    memoised = memoised && sincos_by_phase.worth_looking(lookups);
    for (std::size_t e = 0; e < n; ++e) {
      phase[e] = reciprocal_phase(g, x[e], y[e], zc[e]);
    }
    if (memoised) {
      for (std::size_t e = 0; e < n; ++e) {
        sin_cos[e] = sincos_by_phase.get(phase[e], sine_cosine);
      }
      lookups += n;
    } else {
      for (std::size_t e = 0; e < n; ++e) {
        sin_cos[e] = sine_cosine(phase[e]);
      }
      direct += n;
    }
    long double sc = 0.0L;
    long double ss = 0.0L;
    for (std::size_t e = 0; e < n; ++e) {
      sc = add_site_term(sc, q[e], sin_cos[e][1]);
      ss = add_site_term(ss, q[e], sin_cos[e][0]);
    }
    j = j + ((sc * sc + ss * ss) * f) / g.g2;
  }
  counts.phase_calls = sincos_by_phase.computed() + direct;
  return j;
}

std::uint64_t plain_site_product(ReadyModel const& ready) {
  auto const& n = ready.supercell_expansion;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(n[0])) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(n[1])) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(n[2])) * static_cast<std::uint64_t>(ready.atoms.size());
}

// The three parts and their total from the two sums.
void finish_energy(EwaldEnergyResult& result, ChargeList const& charges, EwaldSplitting const& split,
                   long double real_sum, long double recip_sum) {
  result.real = real_sum * k_coulomb_half;
  long double s2 = 0.0L;
  for (long double q : charges.q) {
    s2 = s2 + q * q;
  }
  result.point = s2 * ((split.alpha * (-ewald_k_coulomb)) / ewald_sqrt_pi);
  // |V|: a left-handed cell must not flip the sign of the reciprocal part.
  result.recip = ((ewald_two_pi / fabsl(split.volume)) * ewald_k_coulomb) * recip_sum;
  result.total = (result.real + result.point) + result.recip;
}

// Room for a replay beside an energy cache of the same sites: a quarter of
// the cache, which must itself fit in memory; none past 2^16 sites. A
// periodic sum's record takes 8-13% of the cache from 8 to 4096 sites of
// rock salt (both grow as n^1.5 while the phase tables dominate); the
// quarter leaves room for sites that fill the walk's blocks more sparsely.
RecordRoom record_room(std::size_t n, std::size_t vectors) {
  RecordRoom room;
  long double const sites = static_cast<long double>(n);
  long double const cache_bytes = (sites * sites + 2.0L * sites * static_cast<long double>(vectors)) *
                                  static_cast<long double>(sizeof(long double));
  if (n == 0 || n > 0x10000 || !(cache_bytes <= memory_ceiling().bytes)) {
    return room;
  }
  room.max_bytes = static_cast<std::size_t>(cache_bytes / 4.0L);
  return room;
}

EwaldEnergyWithCounts evaluate_with_counts(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                           CancelPoll& poll, EwaldReplay* record, ImageWalk walk) {
  EwaldEnergyWithCounts out;
  EwaldEnergyResult& result = out.result;
  result.rg_find_factor = rg_find_factor;
  result.n_site = plain_site_product(ready);

  long double const tol = powl(10.0L, -chop_level);
  Lattice const cell = solve_steps::expanded_lattice(ready);

  ChargeList const charges = build_charge_list(ready, cell);
  std::size_t const n = charges.size();
  EwaldSplitting const split = compute_ewald_splitting(cell, n);

  std::vector<ImageOffset> const offsets = find_image_offsets(cell, split, rg_find_factor, walk);
  ImagePositions const images = build_image_positions(charges, offsets, cell, poll);
  // The room depends on the reciprocal vectors, found first when recording.
  bool const recording = record != nullptr;
  std::vector<ReciprocalVector> vectors;
  RecordRoom room;
  if (recording) {
    vectors = find_reciprocal_vectors(cell, split, tol, rg_find_factor, walk);
    room = record_room(n, vectors.size());
    if (room.max_bytes == 0) record = nullptr;
  }
  SumCounts counts;
  long double const real_sum = sum_real_space(charges, images, split, tol, counts, poll, record, room);
  if (!recording) {
    vectors = find_reciprocal_vectors(cell, split, tol, rg_find_factor, walk);
  }
  long double const recip_sum = sum_reciprocal(charges, vectors, split, counts, poll);
  finish_energy(result, charges, split, real_sum, recip_sum);

  if (record != nullptr) {
    record->cell = cell;
    record->rg_find_factor = rg_find_factor;
    record->tol = tol;
    record->fx = charges.fx;
    record->fy = charges.fy;
    record->fz = charges.fz;
    record->recorded = true;
  }
  out.image_cells = images.n_cells;
  out.reciprocal_vectors = vectors.size();
  out.real_terms = counts.real_terms;
  out.screening_calls = counts.screening_calls;
  out.phase_calls = counts.phase_calls;
  return out;
}

bool replay_fits(EwaldReplay const& replay, ChargeList const& charges, Lattice const& cell, int rg_find_factor,
                 long double tol) {
  if (!replay.recorded || replay.rg_find_factor != rg_find_factor || !same_bits(replay.tol, tol) ||
      !same_bits(replay.cell, cell) || replay.block_end.size() != charges.size()) {
    return false;
  }
  return same_bits(replay.fx, charges.fx) && same_bits(replay.fy, charges.fy) && same_bits(replay.fz, charges.fz);
}

// Site charges as numbers of their distinct values (bit for bit), when there
// are at most `most` of them; empty otherwise.
struct ChargeValues {
  std::vector<long double> values;
  std::vector<std::uint8_t> of_site;
};

ChargeValues number_charge_values(std::vector<long double> const& q, std::size_t most) {
  ChargeValues out;
  out.of_site.reserve(q.size());
  for (long double const& charge : q) {
    std::size_t v = 0;
    while (v < out.values.size() && !same_bits(out.values[v], charge)) ++v;
    if (v == out.values.size()) {
      if (v == most) return {};
      out.values.push_back(charge);
    }
    out.of_site.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// One site's recorded terms added to z in order, each term read from
// term(number, partner). Kept out of line: inlined into the loop over the
// rows, the compiler keeps the running sum in memory, and storing an
// extended real costs more than the rest of a term.
template <typename Term>
[[gnu::noinline]] long double replay_row(long double z, EwaldReplay::Block const* block, EwaldReplay::Block const* end,
                                         std::uint16_t const*& number, Term term) {
  for (; block != end; ++block) {
    std::size_t const first = block->first;
    if (block->mask == UINT16_MAX) {  // inside the cut-off sphere most blocks are whole
      for (std::size_t k = 0; k < 16; ++k) {
        z = z + term(number[k], first + k);
      }
      number += 16;
      continue;
    }
    for (unsigned mask = block->mask; mask != 0; mask &= mask - 1) {
      z = z + term(*number++, first + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
  }
  return z;
}

// The recorded terms in their order, with the operations of sum_real_space.
// A term is a function of its distance and its two charges alone: with few
// distinct charges each possible term is formed once, into a table far
// smaller than the record, and the replay reads its bits from there.
long double replay_real_space(EwaldReplay const& replay, std::vector<long double> const& q, CancelPoll& poll) {
  constexpr std::size_t most_values = 16;
  std::size_t const distances = replay.distances.size();
  ChargeValues const charges = number_charge_values(q, most_values);
  std::size_t const count = charges.values.size();
  int shift = 0;  // a row of the table holds the next power of two of count entries
  while ((std::size_t{1} << shift) < count) ++shift;
  std::size_t const table_size = (count * distances) << shift;
  bool const tabled = count != 0 && table_size <= replay.distance.size() / 8 && table_size <= (std::size_t{1} << 18);
  // table[((v_i * distances) + number) << shift | v_j]
  std::vector<long double> table(tabled ? table_size : 0);
  for (std::size_t vi = 0; vi < (tabled ? count : 0); ++vi) {
    for (std::size_t d = 0; d < distances; ++d) {
      for (std::size_t vj = 0; vj < count; ++vj) {
        table[((vi * distances + d) << shift) | vj] =
            real_pair_term(replay.distances[d], charges.values[vj], charges.values[vi]);
      }
    }
  }
  long double z = 0.0L;
  std::uint16_t const* number = replay.distance.data();
  EwaldReplay::Block const* blocks = replay.blocks.data();
  std::uint8_t const* value_of = charges.of_site.data();
  for (std::size_t i = 0; i < q.size(); ++i) {
    poll.check();
    EwaldReplay::Block const* const first = blocks + (i == 0 ? 0 : replay.block_end[i - 1]);
    EwaldReplay::Block const* const end = blocks + replay.block_end[i];
    if (tabled) {
      long double const* row = table.data() + ((value_of[i] * distances) << shift);
      z = replay_row(z, first, end, number, [&](std::uint16_t d, std::size_t j) -> long double const& {
        return row[(static_cast<std::size_t>(d) << shift) | value_of[j]];
      });
    } else {
      long double const qi = q[i];
      z = replay_row(z, first, end, number,
                     [&](std::uint16_t d, std::size_t j) { return real_pair_term(replay.distances[d], q[j], qi); });
    }
  }
  return z;
}

// The reciprocal sum of sum_reciprocal with its structure factors given.
long double reciprocal_from_sums(std::vector<ReciprocalVector> const& vectors, EwaldSplitting const& split,
                                 StructureFactorSums const& sums) {
  long double const width = split.eta * 4.0L;
  long double j = 0.0L;
  for (std::size_t g = 0; g < vectors.size(); ++g) {
    long double const f = expl(-vectors[g].g2 / width);
    long double const sc = sums.cos_sums[g];
    long double const ss = sums.sin_sums[g];
    j = j + ((sc * sc + ss * ss) * f) / vectors[g].g2;
  }
  return j;
}

}  // namespace

EwaldEnergyWithCounts evaluate_ready_energy_with_counts(ReadyModel const& ready, int rg_find_factor,
                                                        long double chop_level, ImageWalk walk) {
  CancelPoll idle;
  return evaluate_with_counts(ready, rg_find_factor, chop_level, idle, nullptr, walk);
}

EwaldEnergyResult evaluate_ready_energy_recording(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                                  CancelPoll& poll, EwaldReplay& replay) {
  replay = EwaldReplay{};
  return evaluate_with_counts(ready, rg_find_factor, chop_level, poll, &replay, ImageWalk::periodic).result;
}

EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll, EwaldReplay const& replay, StructureFactorSums const* sums) {
  long double const tol = powl(10.0L, -chop_level);
  Lattice const cell = solve_steps::expanded_lattice(ready);
  ChargeList const charges = build_charge_list(ready, cell);
  std::size_t const n = charges.size();
  EwaldSplitting const split = compute_ewald_splitting(cell, n);
  EwaldEnergyResult result;
  result.rg_find_factor = rg_find_factor;
  result.n_site = plain_site_product(ready);
  long double real_sum = 0.0L;
  if (replay_fits(replay, charges, cell, rg_find_factor, tol)) {
    real_sum = replay_real_space(replay, charges.q, poll);
  } else {
    std::vector<ImageOffset> const offsets = find_image_offsets(cell, split, rg_find_factor);
    ImagePositions const images = build_image_positions(charges, offsets, cell, poll);
    SumCounts counts;
    EwaldReplay* none = nullptr;
    real_sum = sum_real_space(charges, images, split, tol, counts, poll, none, RecordRoom{});
  }
  std::vector<ReciprocalVector> const vectors = find_reciprocal_vectors(cell, split, tol, rg_find_factor);
  long double recip_sum = 0.0L;
  if (sums != nullptr && sums->cos_sums.size() == vectors.size() && sums->sin_sums.size() == vectors.size()) {
    recip_sum = reciprocal_from_sums(vectors, split, *sums);
  } else {
    SumCounts counts;
    recip_sum = sum_reciprocal(charges, vectors, split, counts, poll);
  }
  finish_energy(result, charges, split, real_sum, recip_sum);
  return result;
}

bool ewald_replay_fits(EwaldReplay const& replay, ReadyModel const& ready, int rg_find_factor, long double chop_level) {
  Lattice const cell = solve_steps::expanded_lattice(ready);
  return replay_fits(replay, build_charge_list(ready, cell), cell, rg_find_factor, powl(10.0L, -chop_level));
}

bool ewald_sites_are(ReadyModel const& ready, StructureModel const& structure) {
  Lattice const cell = solve_steps::expanded_lattice(ready);
  ChargeList const charges = build_charge_list(ready, cell);
  if (charges.size() != structure.sites.size() || !same_bits(structure.lattice, cell)) return false;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    Site const& site = structure.sites[i];
    if (!same_bits(site.x, charges.fx[i]) || !same_bits(site.y, charges.fy[i]) || !same_bits(site.z, charges.fz[i]) ||
        !same_bits(site.oxidation, charges.q[i])) {
      return false;
    }
  }
  return true;
}

EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level) {
  return evaluate_ready_energy_with_counts(ready, rg_find_factor, chop_level).result;
}

EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll) {
  return evaluate_with_counts(ready, rg_find_factor, chop_level, poll, nullptr, ImageWalk::periodic).result;
}

EwaldEnergyResult evaluate_ready_energy(ReadyModel const& ready, int rg_find_factor, long double chop_level,
                                        CancelPoll& poll, ImageWalk walk) {
  return evaluate_with_counts(ready, rg_find_factor, chop_level, poll, nullptr, walk).result;
}

std::string format_fixed10(long double value) { return format_fixed(value, 10); }

std::string format_ewald_log_line(int rg_find_factor, long double total_e, unsigned long n_site,
                                  std::string const& suffix) {
  return "RGFindFactor= " + std::to_string(rg_find_factor) + ": total_e= " + format_fixed10(total_e) + " eV (" +
         format_fixed10(total_e / static_cast<long double>(n_site)) + " eV/atom, Nsite= " + std::to_string(n_site) +
         ")" + suffix;
}

}  // namespace zel
