/*
 * Turns a solve's ready model, its search options and its world size into one 64-bit fingerprint,
 * so that ranks can check they run the same search. It also names the ranks whose fingerprint
 * differs from the most common one. Digest folds in bytes one at a time. digest_model and
 * digest_options feed it fields in a fixed order, giving each list's length before its items. A
 * fingerprint of 0 counts as unknown: it is skipped when comparing, and value() never returns it.
 */
#include "core/solve/search_fingerprint.hpp"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace zel::solve_steps {
namespace {

// 64-bit FNV-1a: the same bytes give the same digest on every rank.
class Digest {
 public:
  void bytes(void const* data, std::size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      state_ ^= p[i];
      state_ *= 1099511628211ULL;
    }
  }
  // Every integer and flag is widened to 8 bytes, so the same value gives the same bytes whatever
  // the type of its field.
  void integer(std::int64_t value) { bytes(&value, sizeof value); }
  void flag(bool value) { integer(value ? 1 : 0); }
  // The 80 value bits only (the rest of a long double is padding); -0 as +0.
  void real(long double value) {
    long double const normal = value + 0.0L;
    bytes(&normal, 10);
  }
  // Length first, so that "ab" + "c" and "a" + "bc" differ.
  void text(std::string_view value) {
    integer(static_cast<std::int64_t>(value.size()));
    bytes(value.data(), value.size());
  }
  // 0 is mapped to 1 because the disagreement check reads a zero fingerprint as unknown and would
  // skip it.
  std::uint64_t value() const { return state_ == 0 ? 1 : state_; }

 private:
  std::uint64_t state_ = 14695981039346656037ULL;
};

void digest_model(Digest& d, ReadyModel const& ready) {
  for (auto const* row : {&ready.lattice.a, &ready.lattice.b, &ready.lattice.c}) {
    for (long double v : *row) d.real(v);
  }
  // Counts go in before their items, so that an item moving from one list to the next changes the
  // digest.
  d.integer(static_cast<std::int64_t>(ready.atoms.size()));
  for (ReadyAtom const& atom : ready.atoms) {
    d.text(atom.kind);
    d.real(atom.oxidation);
    d.real(atom.x);
    d.real(atom.y);
    d.real(atom.z);
  }
  for (int n : ready.supercell_expansion) d.integer(n);
  d.integer(ready.rg_find_factor);
  d.real(ready.chop_level);
  d.integer(static_cast<std::int64_t>(ready.recipes.size()));
  for (ReadyRecipe const& recipe : ready.recipes) {
    d.text(recipe.from);
    d.real(recipe.oxidation);
    d.integer(recipe.random_pickup);
    d.integer(recipe.random_pickup_trial);
    d.integer(static_cast<std::int64_t>(recipe.modifications.size()));
    for (ReadyRecipeModification const& m : recipe.modifications) {
      d.text(m.to);
      d.real(m.oxidation);
      d.integer(m.count);
    }
  }
}

void digest_options(Digest& d, SolveOptions const& o) {
  // Only a negative running_index_delta is digested; every non-negative value hashes as 0, so
  // ranks that differ only among those values still agree.
  d.integer(o.running_index_delta < 0 ? o.running_index_delta : 0);
  // Stride 0 and stride 1 hash alike.
  d.integer(static_cast<std::int64_t>(o.local_enumeration_stride == 0 ? 1 : o.local_enumeration_stride));
  d.flag(o.mpi_adaptive_stride_sync);
  d.flag(o.mpi_dynamic_chunking);
  d.integer(static_cast<std::int64_t>(o.adaptive_stride_override_9));
  d.integer(static_cast<std::int64_t>(o.adaptive_stride_override_19));
  d.flag(o.adaptive_stride_scale_secondary);
  d.flag(o.swap_loop_enabled);
  d.integer(o.max_swap);
  d.integer(o.swap_loop_mode);
  d.integer(o.swap_loop_seed_source);
  d.integer(static_cast<std::int64_t>(o.swap_loop_starting_sites.size()));
  for (Site const& site : o.swap_loop_starting_sites) {
    d.text(site.kind);
    d.real(site.x);
    d.real(site.y);
    d.real(site.z);
    d.real(site.oxidation);
  }
}

std::string rank_names(std::vector<int> const& ranks) {
  std::string names = ranks.size() > 1 ? "ranks " : "rank ";
  // Gives, for example, "rank 3" for one rank and "ranks 1, 4" for two.
  for (std::size_t i = 0; i < ranks.size(); ++i) names += (i == 0 ? "" : ", ") + std::to_string(ranks[i]);
  return names;
}

// The known fingerprint most ranks hold; of equally common ones the first.
// Linear: a combine may be handed the reductions of very many ranks.
std::uint64_t most_common_fingerprint(std::vector<RankFingerprint> const& ranks) {
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (RankFingerprint const& r : ranks) {
    if (r.fingerprint != 0) ++counts[r.fingerprint];
  }
  std::uint64_t best = 0;
  std::size_t best_count = 0;
  for (RankFingerprint const& r : ranks) {
    if (r.fingerprint == 0) continue;
    // Strict > keeps the first of equally common values. For fingerprints A, B, B, A both counts
    // are 2, and A, met first, wins.
    std::size_t const count = counts[r.fingerprint];
    if (count > best_count) {
      best = r.fingerprint;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

std::uint64_t search_fingerprint(SolveInput const& input) {
  Digest d;
  digest_model(d, input.ready);
  digest_options(d, input.options);
  // A world size of 0 or less digests as 1.
  d.integer(input.runtime.world_size > 0 ? input.runtime.world_size : 1);
  return d.value();
}

std::optional<std::string> describe_fingerprint_disagreement(std::vector<RankFingerprint> const& ranks) {
  std::uint64_t const reference = most_common_fingerprint(ranks);
  std::vector<int> agreeing;
  std::vector<int> differing;
  for (RankFingerprint const& r : ranks) {
    if (r.fingerprint != 0) (r.fingerprint == reference ? agreeing : differing).push_back(r.rank);
  }
  // Returns nothing when no known fingerprint differs, and so also for an empty list or one where
  // every fingerprint is unknown. For A, A, B on ranks 0–2 the message is "rank 2 was given … than
  // ranks 0, 1".
  if (differing.empty()) return std::nullopt;
  return rank_names(differing) + (differing.size() > 1 ? " were" : " was") +
         " given a different model or search options than " + rank_names(agreeing);
}

}  // namespace zel::solve_steps
