#include "core/guide/added_ions.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/number_text.hpp"

namespace zel::guide_steps {

namespace {

using Vec3 = std::array<long double, 3>;

constexpr int kImageCount = 27;  // offsets -1, 0, 1 along each axis
constexpr long double kFar = 1e18L;
// A trial whose seeds keep falling onto its own positions means the cell is
// full at the identity length; without a bound the draw would never end.
constexpr long kMaxConsecutiveDroppedSeeds = 100000;

// Into [0, 1) by whole steps, as the seeds and images are defined; far-out
// values are brought near first, since a step of 1 no longer moves them.
long double wrap_unit(long double value) {
  if (!std::isfinite(value)) fail("compute_add_ions: a symmetry operation gives a coordinate that is not finite");
  if (fabsl(value) >= 1048576.0L) value = fmodl(value, 1.0L);
  while (value < 0.0L) value += 1.0L;
  while (value >= 1.0L) value -= 1.0L;
  return value;
}

Vec3 to_cartesian(Lattice const& lattice, long double u, long double v, long double w) {
  Vec3 out{};
  for (int j = 0; j < 3; ++j) out[j] = u * lattice.a[j] + v * lattice.b[j] + w * lattice.c[j];
  return out;
}

// Cartesian positions of p + o for the 27 offsets, o1 outermost.
void append_images(Lattice const& lattice, Vec3 const& p, std::vector<Vec3>& images) {
  for (int o1 = -1; o1 <= 1; ++o1) {
    for (int o2 = -1; o2 <= 1; ++o2) {
      for (int o3 = -1; o3 <= 1; ++o3) {
        images.push_back(to_cartesian(lattice, p[0] + static_cast<long double>(o1), p[1] + static_cast<long double>(o2),
                                      p[2] + static_cast<long double>(o3)));
      }
    }
  }
}

long double distance(Vec3 const& from, Vec3 const& to) {
  long double const dx = from[0] - to[0];
  long double const dy = from[1] - to[1];
  long double const dz = from[2] - to[2];
  return sqrtl(dx * dx + dy * dy + dz * dz);
}

// One distance collected for the score, with its weighted length.
struct Pair {
  long double d = 0.0L;
  long double weighted = 0.0L;
};

// Working lists of one trial; kept across trials so that trials allocate
// nothing once the first has sized them.
struct Trial {
  std::vector<Vec3> fractional;  // P
  std::vector<Vec3> cartesian;   // Q
  std::vector<Vec3> seeds;       // S
  std::vector<Vec3> images;      // 27 per generated position, in the order of append_images
  std::vector<Pair> pairs;

  void clear() {
    fractional.clear();
    cartesian.clear();
    seeds.clear();
    images.clear();
  }
};

// The draws of srand/rand, from a state of the call's own: the same
// additive generator on its 128-byte table, so results stay as they were
// and calls in other threads no longer share one stream. Pinned in place:
// `data` points into `table`.
class SeededDraws {
 public:
  explicit SeededDraws(std::uint32_t seed) {
    std::memset(&data_, 0, sizeof data_);
    initstate_r(seed, table_, sizeof table_, &data_);
  }
  SeededDraws(SeededDraws const&) = delete;
  SeededDraws& operator=(SeededDraws const&) = delete;

  long double next_unit() {
    std::int32_t value = 0;
    random_r(&data_, &value);
    return wrap_unit(static_cast<long double>(value) / 2147483647.0L);
  }

 private:
  random_data data_;
  char table_[128];
};

void generate_positions(Lattice const& lattice, std::vector<SymmetryOperation> const& operations, int n_to_add,
                        long double identity_length, SeededDraws& draws, Trial& trial, CancelPoll& poll) {
  std::size_t const wanted = static_cast<std::size_t>(n_to_add);
  long dropped_in_a_row = 0;
  while (trial.fractional.size() < wanted) {
    // Work in sites whose 27 images a step visits, as in score_trial: a draw
    // measures itself against every position generated so far.
    poll.check(trial.fractional.size() + 1);
    long double const x = draws.next_unit();
    long double const y = draws.next_unit();
    long double const z = draws.next_unit();
    std::size_t const before = trial.fractional.size();
    bool dropped = false;
    for (std::size_t m = 0; m < operations.size(); ++m) {
      auto const& op = operations[m].matrix;
      Vec3 f{};
      for (int r = 0; r < 3; ++r) f[r] = wrap_unit(op[r][0] * x + op[r][1] * y + op[r][2] * z + op[r][3]);
      Vec3 const c = to_cartesian(lattice, f[0], f[1], f[2]);
      if (m == 0 && !trial.fractional.empty()) {
        long double nearest = kFar;
        for (Vec3 const& image : trial.images) {
          long double const d = distance(c, image);
          if (d < nearest) nearest = d;
        }
        if (nearest < identity_length) {
          dropped = true;
          break;
        }
      }
      trial.fractional.push_back(f);
      trial.cartesian.push_back(c);
      append_images(lattice, f, trial.images);
      if (trial.fractional.size() == wanted) break;  // the last orbit is cut short
    }
    if (dropped) {
      if (++dropped_in_a_row >= kMaxConsecutiveDroppedSeeds) {
        fail("compute_add_ions found no seed at least wyc_identity_length away from the generated positions in ",
             kMaxConsecutiveDroppedSeeds, " consecutive draws");
      }
      continue;
    }
    dropped_in_a_row = 0;
    if (trial.fractional.size() > before) trial.seeds.push_back(Vec3{x, y, z});
  }
}

// Mean weighted distance over the first neighbour shell of every generated
// position, against the existing sites and the other generated positions.
long double score_trial(std::vector<Vec3> const& existing_images, std::size_t n_existing, AddIonsOptions const& options,
                        Trial& trial, CancelPoll& poll) {
  auto const& w = options.abc_weights;
  std::size_t const n_generated = trial.fractional.size();
  long double sum = 0.0L;
  long count = 0;
  for (std::size_t i = 0; i < n_generated; ++i) {
    poll.check(n_existing + n_generated);
    Vec3 const& q = trial.cartesian[i];
    trial.pairs.clear();
    auto collect = [&](Vec3 const& image) {
      long double const dx = q[0] - image[0];
      long double const dy = q[1] - image[1];
      long double const dz = q[2] - image[2];
      long double const wx = dx * w[0];
      long double const wy = dy * w[1];
      long double const wz = dz * w[2];
      trial.pairs.push_back(Pair{sqrtl(dx * dx + dy * dy + dz * dz), sqrtl(wx * wx + wy * wy + wz * wz)});
    };
    for (int o = 0; o < kImageCount; ++o) {
      for (std::size_t e = 0; e < n_existing; ++e) collect(existing_images[e * kImageCount + o]);
      for (std::size_t j = 0; j < n_generated; ++j) {
        if (j != i) collect(trial.images[j * kImageCount + o]);
      }
    }
    long double nearest = kFar;
    for (Pair const& pair : trial.pairs) {
      if (pair.d < nearest) nearest = pair.d;
    }
    long double const shell_edge = nearest + options.shell_width;
    for (Pair const& pair : trial.pairs) {
      if (pair.d <= shell_edge) {
        sum += pair.weighted;
        ++count;
      }
    }
  }
  return count == 0 ? 0.0L : sum / static_cast<long double>(count);
}

}  // namespace

AddIonsResult compute_add_ions(Lattice const& lattice, std::vector<Vec3> const& existing_fractional,
                               std::vector<SymmetryOperation> const& operations, int n_to_add,
                               AddIonsOptions const& options) {
  CancelPoll poll(options.cancel, "compute_add_ions cancelled");
  return compute_add_ions(lattice, existing_fractional, operations, n_to_add, options, poll);
}

AddIonsResult compute_add_ions(Lattice const& lattice, std::vector<Vec3> const& existing_fractional,
                               std::vector<SymmetryOperation> const& operations, int n_to_add,
                               AddIonsOptions const& options, CancelPoll& poll) {
  AddIonsResult result;
  if (n_to_add <= 0) return result;
  if (operations.empty()) fail("compute_add_ions requires at least one WYC operation");

  // A trial's lists: positions, seeds and 27 images per position, then one
  // distance pair per image of every other site; the best trial is a copy.
  long double const wanted = static_cast<long double>(n_to_add);
  long double const sites = wanted + static_cast<long double>(existing_fractional.size());
  require_memory(2.0L * wanted * static_cast<long double>((3 + kImageCount) * sizeof(Vec3)) +
                     sites * static_cast<long double>(kImageCount * (sizeof(Vec3) + sizeof(Pair))),
                 "n_to_add=" + std::to_string(n_to_add));
  SeededDraws draws(options.random_seed);

  std::vector<Vec3> existing_images;
  existing_images.reserve(existing_fractional.size() * kImageCount);
  for (Vec3 const& e : existing_fractional) append_images(lattice, e, existing_images);

  long double best_score = -kFar;
  Trial trial;
  Trial best;
  for (int t = 0; t < options.n_random_seeds; ++t) {
    poll.check_now();
    trial.clear();
    generate_positions(lattice, operations, n_to_add, options.wyc_identity_length, draws, trial, poll);
    long double const score = score_trial(existing_images, existing_fractional.size(), options, trial, poll);
    if (score > best_score) {
      best_score = score;
      best.fractional = trial.fractional;
      best.cartesian = trial.cartesian;
      best.seeds = trial.seeds;
      std::ostringstream line = classic_stream();
      line << t << "/" << options.n_random_seeds << " " << score;
      result.log.push_back(line.str());
    }
  }

  result.added_sites.reserve(best.fractional.size());
  for (std::size_t i = 0; i < best.fractional.size(); ++i) {
    result.added_sites.push_back(AddedSite{best.fractional[i], best.cartesian[i]});
  }
  result.chosen_random_seeds = best.seeds;
  result.neighbor_distance_max = best_score;
  return result;
}

}  // namespace zel::guide_steps
