// Geometry of the Ewald sum over one periodic cell: the splitting parameter,
// the admitted image cells and reciprocal vectors, and an exact memo for the
// special functions. The full sum (ewald.cpp) and the swap energy cache are
// both built from these, so they admit the same terms in the same order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace zel {

inline constexpr long double ewald_k_coulomb = 14.39964547058623L;  // e^2/(4 pi eps0), eV*angstrom
inline constexpr long double ewald_sqrt_pi = 1.7724538509055160273L;
inline constexpr long double ewald_two_pi = 6.283185307179586477L;

using Vec3 = std::array<long double, 3>;
using ImageOffset = std::array<std::int64_t, 3>;  // image cell as integer multiples of a, b, c

inline long double vector_length(Vec3 const& v) { return sqrtl((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

inline Vec3 cross_product(Vec3 const& u, Vec3 const& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// Cartesian position of fractional coordinates, summed a, then b, then c.
inline Vec3 fractional_to_cartesian(long double f1, long double f2, long double f3, Lattice const& cell) {
  Vec3 const &a = cell.a, &b = cell.b, &c = cell.c;
  return {(f1 * a[0] + f2 * b[0]) + f3 * c[0], (f1 * a[1] + f2 * b[1]) + f3 * c[1],
          (f1 * a[2] + f2 * b[2]) + f3 * c[2]};
}

// Everything of the sum's split between real and reciprocal space that
// follows from the cell and its number of charges.
struct EwaldSplitting {
  long double volume = 0.0L;  // signed triple product a.(b x c), angstrom^3
  long double eta = 0.0L;     // 1/angstrom^2
  long double alpha = 0.0L;   // sqrt(eta), 1/angstrom
  long double rmax = 0.0L;    // real-space cut-off, angstrom
  long double gmax = 0.0L;    // reciprocal-space cut-off, 1/angstrom
};

// With charges, refuses (runtime error naming the lattice) a cell whose
// volume is zero or not finite, or whose walks over image cells and
// reciprocal vectors could exceed INT_MAX entries at some factor (the rule is
// stated in ewald_geometry.cpp); without charges nothing is summed or refused.
EwaldSplitting compute_ewald_splitting(Lattice const& cell, std::size_t n_charges);

// How far the walks over image cells and reciprocal vectors go. `periodic`
// prices the periodic crystal at every factor: each axis walks at least the
// layers its cut-off reaches, so a factor can only lengthen a walk that then
// admits nothing more, and the admitted terms and their order are those of a
// walk long enough at any factor. `factor_shells` stops at the factor's
// shells alone, which below the settled factor leaves out images the cut-off
// needs: the guide's search for that factor watches the total settle on it.
enum class ImageWalk { periodic, factor_shells };

// Image cells whose corner boxes come closer than rmax to the origin cell, in
// admission order (sign octants +++ ++- +-+ ... ---, then i, j, k ascending),
// the origin excluded. Non-finite or out-of-range shell counts admit none, as
// do factors below 1 on the factor's shells; a table of offsets too large for
// memory is a length error before allocating.
std::vector<ImageOffset> find_image_offsets(Lattice const& cell, EwaldSplitting const& split, int rg_find_factor,
                                            ImageWalk walk = ImageWalk::periodic);

struct ReciprocalVector {
  long double gx, gy, gz;  // 1/angstrom
  long double g2;          // square of the rounded length
};

// Reciprocal vectors with tol < |G| < gmax, u, v, w ascending from their
// negative limits. Non-finite or out-of-range counts admit none, as do
// negative factors on the factor's shells.
std::vector<ReciprocalVector> find_reciprocal_vectors(Lattice const& cell, EwaldSplitting const& split, long double tol,
                                                      int rg_find_factor, ImageWalk walk = ImageWalk::periodic);

// The pieces the full sum and the energy cache form alike, so that a sum made
// from the cache's tables has the full sum's bits.

// G.r of a site at Cartesian (x, y, z).
inline long double reciprocal_phase(ReciprocalVector const& g, long double x, long double y, long double z) {
  return (x * g.gx + y * g.gy) + z * g.gz;
}

// (sin, cos) of a phase.
inline std::array<long double, 2> phase_sine_cosine(long double phase) {
  std::array<long double, 2> out{};
  sincosl(phase, &out[0], &out[1]);
  return out;
}

// One site's step of a structure-factor sum, sum + q cos(G.r) or sum +
// q sin(G.r); the sums take the sites in site order.
inline long double add_site_term(long double sum, long double q, long double trig) { return sum + q * trig; }

// erfc(alpha d), the screening of a pair at distance d.
inline long double screening(long double d, long double alpha) { return erfcl(alpha * d); }

// (d, erfc(alpha d)) of a pair at squared distance d2.
inline std::array<long double, 2> screened_distance(long double d2, long double alpha) {
  long double const d = sqrtl(d2);
  return {d, screening(d, alpha)};
}

// The real-space term ((erfc(alpha d) q_j) q_i) / d of a pair, from its
// screened distance.
inline long double real_pair_term(std::array<long double, 2> const& screened, long double qj, long double qi) {
  return ((screened[1] * qj) * qi) / screened[0];
}

// "a=(x, y, z) b=(...) c=(...)" with 12 significant digits, for refusals
// that name the lattice.
std::string format_lattice_text(Lattice const& cell);

// Remembers the values of a pure function of one extended-precision argument,
// keyed by the argument's exact bits, so a repeated argument gives the same
// bits without a new libm call. Supercells repeat distances and phases
// massively (a few thousand distinct values among millions of terms); once the
// table is half full it stops remembering. The lookup does no bookkeeping of
// its own beyond the misses: a caller that may meet inputs without repeats
// asks worth_looking now and then and calls the function directly when not.
// The values it keeps are numbered in order of first sight, so that a caller
// may note a term by its number and read the value again later.
template <std::size_t Outputs>
class ExactMemo {
  // The key reads the value's bytes as a 64-bit significand followed by a
  // 16-bit sign and exponent: the x87 extended format, little-endian.
  static_assert(std::numeric_limits<long double>::is_iec559 && std::numeric_limits<long double>::radix == 2 &&
                    std::numeric_limits<long double>::digits == 64 &&
                    std::numeric_limits<long double>::max_exponent == 16384 && sizeof(long double) >= 10,
                "ExactMemo needs the x87 80-bit extended long double");

 public:
  using Values = std::array<long double, Outputs>;
  static constexpr std::uint32_t not_kept = 0xFFFFFFFFu;

  // Room for twice the possible distinct arguments, at most 2^16 slots. The
  // table starts small and doubles as it fills: a few thousand distinct
  // values then stay in a table that fits the cache, whatever the bound.
  explicit ExactMemo(std::size_t arguments) {
    while (limit_ < std::size_t{1} << 16 && limit_ / 2 < arguments) {
      limit_ *= 2;
    }
    capacity_ = std::min(limit_, first_capacity);
    while ((std::size_t{1} << capacity_bits_) < capacity_) {
      ++capacity_bits_;
    }
    slots_.resize(capacity_);
    values_.reserve(limit_ / 2);  // never moves: references stay valid
  }

  // By reference: an argument already in memory gives its bits without a
  // round trip through the stack.
  template <typename Compute>
  Values const& get(long double const& x, Compute compute) {
    return value(find_or_add(x, compute));
  }

  // The number of x's values among those kept, or not_kept once the table
  // stopped remembering (its values are then those `get` would give).
  template <typename Compute>
  std::uint32_t find_or_add(long double const& x, Compute compute) {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;
    std::memcpy(&mantissa, &x, sizeof mantissa);
    std::memcpy(&exponent, reinterpret_cast<unsigned char const*>(&x) + sizeof mantissa, sizeof exponent);
    std::size_t at = home(mantissa, exponent);
    while (slots_[at].number_plus_one != 0) {
      if (slots_[at].mantissa == mantissa && slots_[at].exponent == exponent) {
        return slots_[at].number_plus_one - 1;
      }
      at = (at + 1) & (capacity_ - 1);
    }
    ++computed_;
    if (2 * values_.size() >= capacity_) {
      if (capacity_ == limit_) {
        scratch_ = compute(x);
        return not_kept;
      }
      grow();
      at = free_slot(mantissa, exponent);
    }
    Slot& slot = slots_[at];
    slot.mantissa = mantissa;
    slot.exponent = exponent;
    values_.push_back(compute(x));
    slot.number_plus_one = static_cast<std::uint32_t>(values_.size());
    return slot.number_plus_one - 1;
  }

  // The values of a number find_or_add gave, until its next call.
  Values const& value(std::uint32_t number) const { return number == not_kept ? scratch_ : values_[number]; }

  // The values kept, by number.
  std::vector<Values> const& kept() const { return values_; }

  // Calls of the function so far: the distinct arguments while it remembers.
  std::size_t computed() const { return computed_; }

  // After `lookups` calls of get: false once thousands of arguments were new
  // and fewer than a quarter of the lookups found their value.
  bool worth_looking(std::size_t lookups) const {
    return computed_ < judge_after || 4 * (lookups - computed_) >= lookups;
  }

 private:
  struct Slot {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0;         // sign and exponent of the 80-bit format
    std::uint32_t number_plus_one = 0;  // 0: empty
  };

  std::size_t home(std::uint64_t mantissa, std::uint16_t exponent) const {
    std::uint64_t const key = mantissa ^ (static_cast<std::uint64_t>(exponent) << 48);
    // The product's top bits: they depend on every bit of the key, where the
    // low significand bits of round values are all zero.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - capacity_bits_));
  }

  std::size_t free_slot(std::uint64_t mantissa, std::uint16_t exponent) const {
    std::size_t at = home(mantissa, exponent);
    while (slots_[at].number_plus_one != 0) {
      at = (at + 1) & (capacity_ - 1);
    }
    return at;
  }

  void grow() {
    std::vector<Slot> old(2 * capacity_);
    old.swap(slots_);
    capacity_ *= 2;
    capacity_bits_ += 1;
    for (Slot const& slot : old) {
      if (slot.number_plus_one != 0) slots_[free_slot(slot.mantissa, slot.exponent)] = slot;
    }
  }

  static constexpr std::size_t judge_after = 4096;    // new arguments seen before judging
  static constexpr std::size_t first_capacity = 256;  // a power of two
  std::size_t limit_ = 64;                            // a power of two
  std::size_t capacity_ = 64;                         // a power of two, at most limit_
  int capacity_bits_ = 0;                             // log2 of capacity_
  std::vector<Slot> slots_;
  std::vector<Values> values_;  // in order of first sight
  std::size_t computed_ = 0;
  Values scratch_{};
};

}  // namespace zel
