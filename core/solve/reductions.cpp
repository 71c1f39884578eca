#include "core/solve/reductions.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"
#include "core/solve/search_fingerprint.hpp"

namespace zel::solve_steps {

namespace {

// A count that wrapped would pass for another walk (a whole one, even), so a
// sum that does not fit is refused, naming the field summed.
void add_count(std::uint64_t& total, std::uint64_t more, char const* field, int rank, char const* combine) {
  if (more > std::numeric_limits<std::uint64_t>::max() - total) {
    fail(combine, ": the sum of ", field, " does not fit in an unsigned 64-bit count: rank ", rank, " adds ", more,
         " to ", total);
  }
  total += more;
}

// Signed fields are summed in 64 bits, where no list that fits in memory can
// overflow, and the total must fit the result's field: a negative count of
// chunks, or a swap count beyond 32 bits, would be a wrapped one.
template <typename Total>
Total narrowed_sum(std::int64_t sum, char const* field, char const* type, char const* combine) {
  bool fits = sum >= 0;
  if constexpr (std::is_signed_v<Total>) {
    fits = sum >= std::numeric_limits<Total>::min() && sum <= std::numeric_limits<Total>::max();
  } else {
    static_assert(sizeof(Total) >= sizeof(sum), "holds every sum that is not negative");
  }
  if (!fits) {
    fail(combine, ": the sum of ", field, " does not fit in ", type, ": it is ", sum);
  }
  return static_cast<Total>(sum);
}

// A table with count 0 holds no energies, so its min_e and max_e mean nothing.
void merge_energy_table(EnergyStats& merged, EnergyStats const& input, int rank, char const* combine) {
  if (input.count == 0) return;
  if (merged.count == 0) {
    merged = input;
    return;
  }
  add_count(merged.count, input.count, "local_energy_table.count", rank, combine);
  if (input.min_e < merged.min_e) merged.min_e = input.min_e;
  if (input.max_e > merged.max_e) merged.max_e = input.max_e;
  merged.sum_e += input.sum_e;
  merged.sum_e2 += input.sum_e2;
}

// One merge for both forms; the structure copies exist only when both the
// input and the result carry structures.
template <typename Local>
void require_one_search(std::vector<Local> const& inputs, char const* combine) {
  std::vector<RankFingerprint> ranks;
  ranks.reserve(inputs.size());
  for (Local const& in : inputs) ranks.push_back({in.rank, in.search_fingerprint});
  if (auto const disagreement = describe_fingerprint_disagreement(ranks)) fail(combine, ": ", *disagreement);
}

// Every input names the same world and a rank of it. One rank may be given
// as the calls of its walk, each continuing at the previous call's
// next_offset; a call given twice, or calls that overlap, would count their
// work twice. A call counts when it covers a range or carries work (energies,
// candidates, samples): a space without recipes is priced by one call whose
// next_offset is its initial_offset. A call that does neither (a rank whose
// slice ended calling on at its end, a budget call that made no progress, a
// dict without offsets) cannot count anything twice and takes no part in
// those checks. What is absent is the ranks not given and the ranks whose
// given calls leave a gap between them; an empty call past where a rank's
// walk ended leaves none. What is left to walk is what each rank's last call
// says.
struct WorldCoverage {
  int missing_ranks = 0;
  bool has_more = false;  // some rank's last call has more
};

template <typename Local>
bool carries_work(Local const& in) {
  return in.has_samples || in.processed_candidates != 0 || in.local_energy_table.count != 0;
}

template <typename Local>
WorldCoverage cover_world(std::vector<Local> const& inputs, char const* combine) {
  WorldCoverage coverage;
  if (inputs.empty()) return coverage;
  Local const& first = inputs.front();
  struct Call {
    int rank;
    std::uint64_t start;  // initial_offset
    std::uint64_t next;   // next_offset
    bool has_more;
    bool work;
    bool counts() const { return next > start || work; }
  };
  std::vector<Call> calls;
  calls.reserve(inputs.size());
  for (Local const& in : inputs) {
    if (in.world_size != first.world_size) {
      fail(combine, ": rank ", in.rank, " names world_size=", in.world_size, ", rank ", first.rank,
           " names world_size=", first.world_size);
    }
    if (in.rank < 0 || in.rank >= in.world_size) {
      fail(combine, ": rank ", in.rank, " is outside world_size=", in.world_size);
    }
    calls.push_back({in.rank, in.initial_offset, in.next_offset, in.has_more, carries_work(in)});
  }
  std::sort(calls.begin(), calls.end(), [](Call const& a, Call const& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.start != b.start ? a.start < b.start : a.next < b.next;
  });
  int ranks = 0;
  int with_gaps = 0;
  for (std::size_t i = 0; i < calls.size();) {
    int const rank = calls[i].rank;
    ++ranks;
    Call const* counted = nullptr;  // the rank's last call that counts
    std::uint64_t reached = calls[i].start;
    bool gap = false;
    // The rank's last word: of the calls that reach furthest, whether one of
    // them has more.
    bool more = false;
    for (; i < calls.size() && calls[i].rank == rank; ++i) {
      Call const& call = calls[i];
      if (call.counts() && counted != nullptr) {
        if (counted->start == call.start) {
          fail(combine, ": rank ", rank, " is given twice (initial_offset=", call.start, ")");
        }
        if (call.start < reached) {
          fail(combine, ": rank ", rank, " is given calls that overlap (initial_offset=", call.start,
               " lies before next_offset=", reached, " of its previous call)");
        }
      }
      if (call.counts()) counted = &call;
      // Nothing lies past the end of a walk that has no more.
      if (call.start > reached && !more && !call.counts()) continue;
      gap = gap || call.start > reached;
      std::uint64_t const end = std::max(call.start, call.next);
      if (end > reached) {
        more = call.has_more;
        reached = end;
      } else if (end == reached) {
        more = more || call.has_more;
      }
    }
    if (gap) ++with_gaps;
    coverage.has_more = coverage.has_more || more;
  }
  coverage.missing_ranks = first.world_size - ranks + with_gaps;
  return coverage;
}

template <typename Global, typename Local>
Global combine_in_list_order(std::vector<Local> const& inputs, char const* combine, CancelPoll& poll) {
  constexpr bool with_structures = std::is_same_v<Global, GlobalReductionSummary>;
  static_assert(with_structures == std::is_same_v<Local, LocalReductionSummary>);

  require_one_search(inputs, combine);
  Global g;
  g.world_size = static_cast<int>(inputs.size());
  WorldCoverage const coverage = cover_world(inputs, combine);
  g.missing_ranks = coverage.missing_ranks;
  g.any_has_more = coverage.has_more;
  std::int64_t chunks = 0;
  std::int64_t swaps = 0;
  for (Local const& in : inputs) {
    if constexpr (with_structures) {
      // An input may cost the copy of its structures.
      poll.check(1 + in.local_best_structure.sites.size() + in.local_worst_structure.sites.size());
    } else {
      poll.check();
    }
    add_count(g.total_processed_candidates, in.processed_candidates, "processed_candidates", in.rank, combine);
    chunks += in.processed_chunks;
    merge_energy_table(g.global_energy_table, in.local_energy_table, in.rank, combine);
    g.any_exhaust_all = g.any_exhaust_all || in.exhaust_all;
    if (!in.has_samples) continue;

    g.contributing_ranks += 1;
    swaps += in.local_swap_count;
    g.total_de_min_swap += in.local_de_min_swap;
    if (!g.has_samples) {
      g.has_samples = true;
      g.primary_recipe_index = in.primary_recipe_index;
      g.global_e_min = in.local_e_min;
      g.global_e_max = in.local_e_max;
      g.which_rank_global_e_min = in.rank;
      g.which_rank_global_e_max = in.rank;
      g.global_e_min_candidate_index = in.local_best_candidate_index;
      g.global_e_max_candidate_index = in.local_worst_candidate_index;
      g.global_de_min_swap = in.local_de_min_swap;
      g.global_swap_count = in.local_swap_count;
      g.global_best_structure_present = in.local_best_structure_present;
      g.global_worst_structure_present = in.local_worst_structure_present;
      if constexpr (with_structures) {
        if (in.local_best_structure_present) g.global_best_structure = in.local_best_structure;
        if (in.local_worst_structure_present) g.global_worst_structure = in.local_worst_structure;
      }
      continue;
    }

    if (in.primary_recipe_index != g.primary_recipe_index) g.primary_recipe_consistent = false;
    // Strict comparisons: ties and not-a-number never replace the earlier owner.
    if (in.local_e_min < g.global_e_min) {
      g.global_e_min = in.local_e_min;
      g.which_rank_global_e_min = in.rank;
      g.global_e_min_candidate_index = in.local_best_candidate_index;
      g.global_de_min_swap = in.local_de_min_swap;
      g.global_swap_count = in.local_swap_count;
      g.global_best_structure_present = in.local_best_structure_present;
      if constexpr (with_structures) {
        g.global_best_structure = in.local_best_structure_present ? in.local_best_structure : StructureModel{};
      }
    }
    if (in.local_e_max > g.global_e_max) {
      g.global_e_max = in.local_e_max;
      g.which_rank_global_e_max = in.rank;
      g.global_e_max_candidate_index = in.local_worst_candidate_index;
      g.global_worst_structure_present = in.local_worst_structure_present;
      if constexpr (with_structures) {
        g.global_worst_structure = in.local_worst_structure_present ? in.local_worst_structure : StructureModel{};
      }
    }
  }
  g.total_processed_chunks =
      narrowed_sum<std::uint64_t>(chunks, "processed_chunks", "an unsigned 64-bit count", combine);
  g.total_swap_count = narrowed_sum<int>(swaps, "local_swap_count", "a signed 32-bit count", combine);
  return g;
}

}  // namespace

LocalReductionScalars extract_local_reduction_scalars(LocalReductionSummary const& summary) {
  return static_cast<LocalReductionScalars const&>(summary);
}

GlobalReductionScalars combine_local_reduction_scalars(std::vector<LocalReductionScalars> const& inputs) {
  CancelPoll idle;
  return combine_in_list_order<GlobalReductionScalars>(inputs, "combine_local_reduction_scalars", idle);
}

GlobalReductionSummary combine_local_reductions(std::vector<LocalReductionSummary> const& inputs) {
  CancelPoll idle;
  return combine_local_reductions(inputs, idle);
}

GlobalReductionSummary combine_local_reductions(std::vector<LocalReductionSummary> const& inputs, CancelPoll& poll) {
  return combine_in_list_order<GlobalReductionSummary>(inputs, "combine_local_reductions", poll);
}

}  // namespace zel::solve_steps
