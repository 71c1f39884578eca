#include "core/solve/nested_window_evaluation.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/cancel_poll.hpp"
#include "core/model/ewald.hpp"
#include "core/model/fail.hpp"
#include "core/model/ready_structure.hpp"
#include "core/model/site_potential_table.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/model/swap_energy_cache_updates.hpp"
#include "core/solve/candidate_decoding.hpp"
#include "core/solve/search_space.hpp"

namespace zel::solve_steps {

namespace {

using Clock = std::chrono::steady_clock;

// The solve's cancel hook, asked only once a window has run for a second and
// then every quarter second, so that short windows never call it.
CancelPoll start_cancel_poll(NestedWindowControl const& control) {
  return CancelPoll(control.cancel, "solve cancelled",
                    PollTiming{std::chrono::seconds(1), std::chrono::milliseconds(250)}, control.clock);
}

long double seconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1.0e9L;
}

// The evaluation as it stood before the current primary candidate, for a
// walk that keeps whole candidates only. The extremes' structures are moved
// here on their first change under the candidate, so that keeping the mark
// costs no copy of a structure.
struct CandidateMark {
  EnergyStats stats;
  std::uint64_t count = 0;
  long double e_min = 0.0L;
  long double e_max = 0.0L;
  std::uint64_t best_index = 0;
  std::uint64_t worst_index = 0;
  bool best_present = false;
  bool worst_present = false;
  std::size_t entries = 0;
  bool best_moved = false;
  bool worst_moved = false;
  StructureSnapshot best;
  StructureSnapshot worst;
};

void set_mark(CandidateMark& mark, WindowEvaluation const& evaluation) {
  mark.stats = evaluation.stats;
  mark.count = evaluation.local_count_total;
  mark.e_min = evaluation.local_e_min;
  mark.e_max = evaluation.local_e_max;
  mark.best_index = evaluation.local_best_candidate_index;
  mark.worst_index = evaluation.local_worst_candidate_index;
  mark.best_present = evaluation.best_present;
  mark.worst_present = evaluation.worst_present;
  mark.entries = evaluation.entries.size();
  mark.best_moved = false;
  mark.worst_moved = false;
}

void return_to_mark(CandidateMark& mark, WindowEvaluation& evaluation) {
  evaluation.stats = mark.stats;
  evaluation.local_count_total = mark.count;
  evaluation.local_e_min = mark.e_min;
  evaluation.local_e_max = mark.e_max;
  evaluation.local_best_candidate_index = mark.best_index;
  evaluation.local_worst_candidate_index = mark.worst_index;
  evaluation.best_present = mark.best_present;
  evaluation.worst_present = mark.worst_present;
  evaluation.entries.erase(evaluation.entries.begin() + static_cast<std::ptrdiff_t>(mark.entries),
                           evaluation.entries.end());
  if (mark.best_moved) std::swap(mark.best, evaluation.best);
  if (mark.worst_moved) std::swap(mark.worst, evaluation.worst);
}

// Where one enumeration level of the walk stands.
struct NestedLevel {
  std::uint64_t k = 0;      // current candidate index
  std::uint64_t count = 0;  // the level's candidate count, at least 1
  bool passes = false;      // the level's recipe has no summary entry: no loop of its own
};

// The walk both leaf strategies share: primary candidates in window order,
// then the other recipes depth first with the progress calls and the counter.
template <typename Leaves>
struct NestedWalk {
  ReadyModel const& ready;
  SearchSpaceSummary const& summary;
  bool no_entries;
  NestedWindowProgress const& progress;
  NestedWindowControl const& control;
  Leaves& leaves;
  CancelPoll& poll;
  bool cached;  // leaves are cache updates, not full Ewald sums
  WindowEvaluation evaluation;
  std::vector<int> others;
  bool stop = false;
  std::uint64_t counter = 0;
  CandidateWindowEntry const* primary = nullptr;
  std::string label;  // of the primary candidate, made when a snapshot first needs it
  bool labelled = false;
  bool whole_candidates = false;  // a stop drops the cut candidate's leaves
  CandidateMark mark;
  std::vector<NestedLevel> levels;  // one per other recipe
};

template <typename Leaves>
void record_leaf(NestedWalk<Leaves>& walk) {
  if (walk.cached) {
    walk.poll.check();
  } else {
    walk.poll.check_now();
  }
  long double const energy = walk.leaves.energy();
  WindowEvaluation& evaluation = walk.evaluation;
  add_energy(evaluation.stats, energy);
  evaluation.local_count_total += 1;
  bool const lower = energy < evaluation.local_e_min;
  bool const higher = energy > evaluation.local_e_max;
  // A window extreme the caller already holds better of needs no structure.
  bool const best = lower && energy < walk.control.snapshot_below;
  bool const worst = higher && energy > walk.control.snapshot_above;
  if (lower) {
    evaluation.local_e_min = energy;
    evaluation.local_best_candidate_index = walk.primary->candidate_index;
  }
  if (higher) {
    evaluation.local_e_max = energy;
    evaluation.local_worst_candidate_index = walk.primary->candidate_index;
  }
  if (!best && !worst && walk.no_entries) return;
  auto const started = walk.leaves.snapshot_clock_start();
  if (!walk.labelled) {
    walk.label = candidate_snapshot_label(walk.ready.output_prefix, walk.primary->candidate_index);
    walk.labelled = true;
  }
  StructureModel const& structure = walk.leaves.structure();
  std::uint64_t const index = walk.primary->candidate_index;
  if (best) {
    if (walk.whole_candidates && !walk.mark.best_moved) {
      std::swap(walk.mark.best, evaluation.best);
      walk.mark.best_moved = true;
    }
    evaluation.best.structure = structure;
    evaluation.best.energy = energy;
    evaluation.best.label = walk.label;
    evaluation.best_present = true;
  }
  if (worst) {
    if (walk.whole_candidates && !walk.mark.worst_moved) {
      std::swap(walk.mark.worst, evaluation.worst);
      walk.mark.worst_moved = true;
    }
    evaluation.worst.structure = structure;
    evaluation.worst.energy = energy;
    evaluation.worst.label = walk.label;
    evaluation.worst_present = true;
  }
  if (!walk.no_entries) {
    CandidateWindowEntry const& lists = walk.leaves.primary_lists(*walk.primary);
    evaluation.entries.push_back(WindowEvaluationEntry{index, energy, lists.candidate_indices, lists.candidate_labels,
                                                       StructureSnapshot{structure, energy, walk.label}});
  }
  walk.leaves.snapshot_clock_stop(started);
}

// Walks the levels for the current primary candidate: the recursion of one
// level per other recipe, unrolled onto the walk's own level stack so that
// a model of many recipes needs no C stack per recipe. A level runs: the
// progress call before its loop, then per candidate k the poll (outer levels
// only), the leaves' set-up of k, the level below, the counter and the
// progress call; a stop ends the whole walk at once.
template <typename Leaves>
void visit_levels(NestedWalk<Leaves>& walk) {
  std::size_t const depth = walk.others.size();
  std::vector<NestedLevel>& levels = walk.levels;
  std::size_t level = 0;
  bool descending = true;  // entering `level`, else returning into it from below
  while (true) {
    if (descending) {
      if (walk.stop) return;
      if (level == depth) {
        record_leaf(walk);
        descending = false;
        continue;
      }
      NestedLevel& state = levels[level];
      int const recipe = walk.others[level];
      state.passes = recipe < 0 || static_cast<std::size_t>(recipe) >= walk.ready.recipes.size() ||
                     static_cast<std::size_t>(recipe) >= walk.summary.entries.size();
      if (state.passes) {
        ++level;
        continue;
      }
      state.count = walk.summary.entries[static_cast<std::size_t>(recipe)].jobsize_u64;
      if (state.count == 0) state.count = 1;
      if (walk.progress && !walk.progress(recipe, 0, state.count, walk.counter)) {
        walk.stop = true;
        return;
      }
      state.k = 1;
    } else {
      // The level below has finished; `level` indexes it.
      if (level == 0) return;
      --level;
      NestedLevel& state = levels[level];
      if (state.passes) continue;
      if (walk.stop) return;
      walk.counter += 1;
      int const recipe = walk.others[level];
      if (walk.progress && !walk.progress(recipe, state.k, state.count, walk.counter)) {
        walk.stop = true;
        return;
      }
      if (state.k == std::numeric_limits<std::uint64_t>::max()) {
        walk.stop = true;
        return;
      }
      if (state.k + 1 > state.count) continue;
      ++state.k;
    }
    // Candidate k of `level`, then down into the level below. The innermost
    // level's steps are each followed by a leaf, which polls; outer steps
    // poll themselves, so that deep walks over many cheap levels still hear
    // a cancel between leaves.
    if (level + 1 < depth) walk.poll.check();
    walk.leaves.set_level(level, levels[level].k);
    ++level;
    descending = true;
  }
}

template <typename Leaves>
WindowEvaluation run_nested_walk(ReadyModel const& ready, SearchSpaceSummary const& summary, bool no_entries,
                                 NestedWindowProgress const& progress, NestedWindowControl const& control,
                                 CancelPoll& poll, bool cached, Leaves& leaves, std::vector<int> const& others) {
  NestedWalk<Leaves> walk{ready,   summary, no_entries, progress,
                          control, leaves,  poll,       cached,
                          {},      others,  false,      0,
                          nullptr, {},      false,      control.finished_candidates != nullptr,
                          {},      {}};
  walk.levels.resize(others.size());
  walk.evaluation.recipe_index = summary.primary_slice_window.recipe_index;
  walk.evaluation.local_e_min = std::numeric_limits<long double>::infinity();
  walk.evaluation.local_e_max = -std::numeric_limits<long double>::infinity();
  std::size_t finished = 0;
  for (CandidateWindowEntry const& candidate : summary.primary_slice_window.candidates) {
    if (walk.stop) break;
    walk.primary = &candidate;
    walk.labelled = false;
    if (walk.whole_candidates) set_mark(walk.mark, walk.evaluation);
    leaves.begin_primary(candidate);
    visit_levels(walk);
    if (!walk.stop) {
      ++finished;
    } else if (walk.whole_candidates) {
      return_to_mark(walk.mark, walk.evaluation);
    }
  }
  if (control.finished_candidates != nullptr) *control.finished_candidates = finished;
  leaves.finish();
  if (walk.evaluation.local_count_total == 0) {
    walk.evaluation.local_e_min = 0.0L;
    walk.evaluation.local_e_max = 0.0L;
  }
  return std::move(walk.evaluation);
}

std::vector<int> other_recipes(ReadyModel const& ready, int primary) {
  std::vector<int> others;
  for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
    if (static_cast<int>(r) != primary) others.push_back(static_cast<int>(r));
  }
  return others;
}

// Candidate k of a recipe with its group indices and labels.
CandidateWindowEntry decoded_entry(RecipeDecodePlan const& plan, std::uint64_t k) {
  std::vector<int> indices = decode_candidate_assignment_indices(plan, k);
  std::vector<std::string> labels = decode_candidate_assignment_labels_from_indices(plan, indices);
  return CandidateWindowEntry{k, std::move(indices), std::move(labels)};
}

// Leaves as the walk reads most plainly: every leaf rebuilds the candidate
// ready model and its structure from the combination.
struct LiteralLeaves {
  LiteralLeaves(ReadyModel const& ready_, SearchSpaceSummary const& summary_, int rg, long double chop,
                SwapEnergyCache* cache_, std::vector<int> const& others_, int primary)
      : ready(ready_),
        summary(summary_),
        rg_find_factor(rg),
        chop_level(chop),
        cache(cache_),
        others(others_),
        primary_recipe(primary),
        combination(ready_.recipes.size()) {
    plans.reserve(others.size());
    for (int recipe : others) {
      plans.push_back(build_recipe_decode_plan(ready.recipes[static_cast<std::size_t>(recipe)]));
    }
    if (!summary.primary_slice_window.lists_decoded && primary >= 0 &&
        static_cast<std::size_t>(primary) < ready.recipes.size()) {
      primary_plan = build_recipe_decode_plan(ready.recipes[static_cast<std::size_t>(primary)]);
    }
  }

  ReadyModel const& ready;
  SearchSpaceSummary const& summary;
  int rg_find_factor;
  long double chop_level;
  SwapEnergyCache* cache;
  std::vector<int> const& others;
  int primary_recipe;
  std::vector<CandidateWindowEntry> combination;
  std::vector<RecipeDecodePlan> plans;  // per level, of the recipe others[level]
  RecipeDecodePlan primary_plan;        // for a window of indices alone
  StructureModel leaf_structure;

  void begin_primary(CandidateWindowEntry const& candidate) {
    if (primary_recipe >= 0 && static_cast<std::size_t>(primary_recipe) < combination.size()) {
      combination[static_cast<std::size_t>(primary_recipe)] =
          summary.primary_slice_window.lists_decoded ? candidate
                                                     : decoded_entry(primary_plan, candidate.candidate_index);
    }
  }
  CandidateWindowEntry const& primary_lists(CandidateWindowEntry const& candidate) const {
    if (summary.primary_slice_window.lists_decoded) return candidate;
    return combination[static_cast<std::size_t>(primary_recipe)];
  }
  void set_level(std::size_t level, std::uint64_t k) {
    std::size_t const recipe = static_cast<std::size_t>(others[level]);
    combination[recipe] = decoded_entry(plans[level], k);
  }
  long double energy() {
    ReadyModel const candidate = build_candidate_ready(ready, summary, combination);
    leaf_structure = structure_from_ready(candidate);
    if (cache != nullptr) return evaluate_total_with_incremental_update(*cache, leaf_structure);
    return evaluate_ready_energy(candidate, rg_find_factor, chop_level).total;
  }
  StructureModel const& structure() const { return leaf_structure; }
  void finish() const {}
  int snapshot_clock_start() const { return 0; }
  void snapshot_clock_stop(int) const {}
};

// How one recipe's pool is written at the leaves of the fast walk.
enum class PoolSource { fixed, primary, level };

constexpr std::size_t kNoRecipe = std::numeric_limits<std::size_t>::max();

// Largest gap between the primary candidates of a window of indices that the
// leaves close by lexicographic steps rather than a decode: a step costs what
// its assignments differ by, a decode the pool times its groups.
constexpr std::uint64_t kMostPrimarySteps = 64;

struct PoolWriter {
  PoolSource source = PoolSource::fixed;
  std::vector<std::size_t> sites;          // the pool sites the recipe writes, pool order
  std::vector<std::string> kinds;          // level: kind per label group; primary: kind per pool position
  std::vector<long double> charges;        // charge (e) beside each kind
  std::vector<std::string> labels;         // the labels the recipe knows
  std::vector<long double> label_charges;  // their charges (e)
  RecipeDecodePlan plan;                   // primary and level: the recipe's groups and decoding
  std::vector<long double> group_charges;  // primary: charge (e) per label group
  std::vector<int> assignment;             // level, and primary from indices: current group per pool position
  std::vector<int> first_assignment;       // level: the assignment of candidate 1
  std::uint64_t assigned_index = 0;        // primary: the candidate `assignment` holds; 0: none
  bool steps_by_permutation = false;       // candidate k + 1 is the next permutation of k
  // Two label groups that step by permutation: the ascending positions of
  // group 1 are kept too, so that a step costs what it changes.
  bool two_groups = false;
  std::vector<std::size_t> ones;
  std::vector<std::size_t> changed;  // positions the last steps may have changed, ascending
  // Group per position as this recipe last wrote it (-1: a label of no group),
  // so that a step writes only the positions whose group moved.
  std::vector<int> shown;
  std::size_t dirty_from = 0;  // first position to rewrite at the next leaf
  bool dirty = false;
  std::size_t next_sharing = kNoRecipe;  // the next later recipe writing into the same pool
  bool unchanging = false;               // level: one candidate only, written once for every leaf
  bool rewritten = false;                // some leaf may write its sites again
  // The positions whose group or label changed for the next leaf, in pool
  // order, when they are all it must write (nothing else marked it).
  std::vector<std::size_t> moved;
  bool moved_only = false;
};

// Charges a recipe gives its labels; a later modification of the same species wins.
void collect_label_charges(ReadyRecipe const& recipe, std::vector<std::string>& labels,
                           std::vector<long double>& charges) {
  auto set = [&](std::string const& label, long double charge) {
    auto const known = std::find(labels.begin(), labels.end(), label);
    if (known == labels.end()) {
      labels.push_back(label);
      charges.push_back(charge);
    } else {
      charges[static_cast<std::size_t>(known - labels.begin())] = charge;
    }
  };
  set(recipe.from, recipe.oxidation);
  for (ReadyRecipeModification const& modification : recipe.modifications) {
    if (modification.count > 0 && modification.to != "vac") set(modification.to, modification.oxidation);
  }
}

// Labels are a few characters: compared in line, without a library call per position.
inline bool same_label(std::string const& a, std::string const& b) {
  std::size_t const length = a.size();
  if (length != b.size()) return false;
  char const* x = a.data();
  char const* y = b.data();
  for (std::size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

long double charge_of_label(PoolWriter const& writer, std::string const& label) {
  auto const known = std::find(writer.labels.begin(), writer.labels.end(), label);
  if (known == writer.labels.end()) return 0.0L;  // as the candidate ready model does
  return writer.label_charges[static_cast<std::size_t>(known - writer.labels.begin())];
}

// The group whose label is `label`, or -1.
int group_of_label(RecipeDecodePlan const& plan, std::string const& label) {
  for (std::size_t g = 0; g < plan.group_labels.size(); ++g) {
    if (same_label(plan.group_labels[g], label)) return static_cast<int>(g);
  }
  return -1;
}

// The group most positions of a candidate take (the first of equal ones):
// the reference the table prices the leaves against.
std::size_t majority_group(RecipeDecodePlan const& plan) {
  std::size_t best = 0;
  for (std::size_t g = 1; g < plan.group_counts.size(); ++g) {
    if (plan.group_counts[g] > plan.group_counts[best]) best = g;
  }
  return best;
}

// The ascending positions of group 1 in a two-group assignment.
void collect_ones(std::vector<int> const& assignment, std::vector<std::size_t>& ones) {
  ones.clear();
  for (std::size_t p = 0; p < assignment.size(); ++p) {
    if (assignment[p] == 1) ones.push_back(p);
  }
}

// The lexicographic successor of a two-group assignment (what
// advance_to_next_candidate gives) from the positions of its group-1
// entries, in what it changes: the last block of consecutive 1s moves its
// first entry one place down and the rest to the end. Appends the positions
// that may have changed, ascending; false at the last assignment.
bool advance_two_groups(std::vector<int>& assignment, std::vector<std::size_t>& ones,
                        std::vector<std::size_t>& changed) {
  std::size_t const n = assignment.size();
  std::size_t const c = ones.size();
  if (c == 0 || c == n) return false;
  std::size_t m = 1;  // the last block of consecutive 1s
  while (m < c && ones[c - m - 1] + 1 == ones[c - m]) ++m;
  std::size_t const first = ones[c - m];
  if (first == 0) return false;
  for (std::size_t p = first; p < first + m; ++p) assignment[p] = 0;
  assignment[first - 1] = 1;
  for (std::size_t p = n - m + 1; p < n; ++p) assignment[p] = 1;
  ones.resize(c - m);
  ones.push_back(first - 1);
  for (std::size_t p = n - m + 1; p < n; ++p) ones.push_back(p);
  for (std::size_t p = first - 1; p < first + m; ++p) changed.push_back(p);
  for (std::size_t p = std::max(first + m, n - m + 1); p < n; ++p) changed.push_back(p);
  return true;
}

// Where the steps of a writer's assignment may have changed it.
struct StepChange {
  bool listed = false;   // the writer's `changed` positions
  std::size_t from = 0;  // else every position from here on
};

// Moves the writer's assignment on to candidate `to` of its recipe from
// candidate `from` (0: none) by lexicographic steps, at most
// kMostPrimarySteps of them, or decodes it.
StepChange step_or_decode(PoolWriter& writer, std::uint64_t from, std::uint64_t to) {
  std::vector<int>& assignment = writer.assignment;
  if (to == from) return {false, assignment.size()};
  if (writer.steps_by_permutation && from != 0 && to > from && to - from <= kMostPrimarySteps) {
    if (writer.two_groups) {
      writer.changed.clear();
      for (std::uint64_t k = from; k < to; ++k) advance_two_groups(assignment, writer.ones, writer.changed);
      if (to - from > 1) {
        std::sort(writer.changed.begin(), writer.changed.end());
        writer.changed.erase(std::unique(writer.changed.begin(), writer.changed.end()), writer.changed.end());
      }
      return {true, 0};
    }
    std::size_t first = assignment.size();
    for (std::uint64_t k = from; k < to; ++k) first = std::min(first, advance_to_next_candidate(assignment));
    return {false, first};
  }
  decode_candidate_assignment_indices_legacy_into(writer.plan, to, assignment);
  if (writer.two_groups) collect_ones(assignment, writer.ones);
  return {false, 0};
}

// Appends to the writer's `moved` the positions of its sites whose group
// differs from the one it shows, and returns the first of them.
std::size_t collect_moved(PoolWriter& writer, StepChange change) {
  std::size_t const size = writer.sites.size();
  std::size_t first = size;
  writer.moved.clear();
  auto look = [&](std::size_t p) {
    if (writer.assignment[p] == writer.shown[p]) return;
    if (first == size) first = p;
    writer.moved.push_back(p);
  };
  if (change.listed) {
    for (std::size_t p : writer.changed) {
      if (p < size) look(p);
    }
  } else {
    for (std::size_t p = change.from; p < size; ++p) look(p);
  }
  return first;
}

// What the fast leaves work on and keep: the leaf's structure and how each
// recipe writes it, with what it was set up for.
struct FastLeafState {
  SwapEnergyCache* cache = nullptr;  // set up for this cache, ready model and primary recipe
  ReadyModel const* ready = nullptr;
  int primary_recipe = -1;
  std::size_t primary_labels = 0;  // label count of every primary candidate
  StructureModel working;          // the leaf's structure
  ReadyModel working_ready;        // its candidate ready model, kept only without a cache
  std::vector<PoolWriter> writers;
  std::vector<std::size_t> dirty_recipes;
  SitePotentialTable* potentials = nullptr;  // set when the leaves are priced through it
  std::vector<std::uint64_t> touched;        // sites rewritten since the last priced leaf
  CandidateWindowEntry primary_entry;        // the primary candidate's lists, made when an entry needs them
};

// Labels per window candidate, or the pool's size for a window of indices.
std::size_t primary_label_count(ReadyModel const& ready, SearchSpaceSummary const& summary, int primary,
                                CandidateWindowEntry const& candidate) {
  PrimarySliceWindow const& window = summary.primary_slice_window;
  std::size_t const p = static_cast<std::size_t>(primary);
  if (!window.lists_decoded) return static_cast<std::size_t>(std::max(ready.recipes[p].random_pickup, 0));
  if (!candidate.candidate_labels.empty()) return candidate.candidate_labels.size();
  return p < summary.entries.size() ? summary.entries[p].first_candidate_labels.size() : 0;
}

// Leaves that keep one working structure: a leaf rewrites only the pool
// positions whose candidate moved and prices the structure exactly as the
// literal leaves do (or, through a site potential table, within its
// rounding), so snapshots and the cache's state are the same.
struct FastLeaves {
  FastLeaves(ReadyModel const& ready_, SearchSpaceSummary const& summary_, int rg, long double chop,
             SwapEnergyCache* cache_, std::vector<int> const& others_, int primary, NestedLeafTimings* timings_,
             FastLeafState& state_)
      : ready(ready_),
        summary(summary_),
        rg_find_factor(rg),
        chop_level(chop),
        cache(cache_),
        others(others_),
        primary_recipe(primary),
        timings(timings_),
        state(state_),
        potentials(state_.potentials),
        touched(state_.touched),
        working(state_.working),
        working_ready(state_.working_ready),
        writers(state_.writers),
        dirty_recipes(state_.dirty_recipes) {}

  ReadyModel const& ready;
  SearchSpaceSummary const& summary;
  int rg_find_factor;
  long double chop_level;
  SwapEnergyCache* cache;
  std::vector<int> const& others;
  int primary_recipe;
  NestedLeafTimings* timings;
  FastLeafState& state;
  SitePotentialTable*& potentials;
  std::vector<std::uint64_t>& touched;
  StructureModel& working;
  ReadyModel& working_ready;
  std::vector<PoolWriter>& writers;
  std::vector<std::size_t>& dirty_recipes;
  bool keeps_loaded = false;  // a carry holds the leaves: loaded potentials stay loaded at the end

  // A recipe rewritten from `from` overwrites what later recipes of its pool
  // wrote there, so they are rewritten whole after it. A dirty recipe's later
  // sharers are dirty from their start already, so the chain stops at the
  // first dirty one: each recipe is marked at most once per leaf.
  void mark_dirty(std::size_t recipe, std::size_t from) {
    while (true) {
      PoolWriter& writer = writers[recipe];
      writer.moved_only = false;
      if (writer.dirty) {
        writer.dirty_from = std::min(writer.dirty_from, from);
        return;
      }
      writer.dirty = true;
      writer.dirty_from = from;
      dirty_recipes.push_back(recipe);
      if (writer.next_sharing == kNoRecipe) return;
      recipe = writer.next_sharing;
      from = 0;
    }
  }

  // Marks the positions in `moved` as all the recipe writes at the next leaf,
  // unless something else marks the pool too (then it writes from the first).
  void mark_moved(std::size_t recipe, std::size_t first) {
    PoolWriter& writer = writers[recipe];
    if (first >= writer.sites.size()) return;
    bool const clean = !writer.dirty;
    mark_dirty(recipe, first);
    writer.moved_only = clean && writer.next_sharing == kNoRecipe;
  }

  // Only the positions whose label changed are written again (all from the
  // first of them when something else marks the pool too), so that
  // consecutive candidates cost what their difference costs. A later recipe
  // of the pool wrote over the leading positions and must write again after
  // the whole pool. A window of indices alone steps the primary's own
  // assignment to the candidate, or decodes it.
  void begin_primary(CandidateWindowEntry const& candidate) {
    std::size_t const recipe = static_cast<std::size_t>(primary_recipe);
    PoolWriter& writer = writers[recipe];
    std::size_t const size = writer.sites.size();
    std::size_t first = size;
    writer.moved.clear();
    if (summary.primary_slice_window.lists_decoded) {
      std::vector<std::string> const& labels = candidate.candidate_labels.empty()
                                                   ? summary.entries[recipe].first_candidate_labels
                                                   : candidate.candidate_labels;
      writer.assigned_index = 0;  // the lists need not follow the index
      for (std::size_t p = 0; p < size; ++p) {
        if (same_label(writer.kinds[p], labels[p])) continue;
        if (first == size) first = p;
        writer.kinds[p] = labels[p];
        writer.charges[p] = charge_of_label(writer, labels[p]);
        writer.shown[p] = group_of_label(writer.plan, labels[p]);
        writer.moved.push_back(p);
      }
    } else {
      std::uint64_t const index = candidate.candidate_index;
      StepChange const change = step_or_decode(writer, writer.assigned_index, index);
      writer.assigned_index = index;
      first = collect_moved(writer, change);
      for (std::size_t p : writer.moved) {
        int const group = writer.assignment[p];
        std::size_t const g = static_cast<std::size_t>(group);
        writer.shown[p] = group;
        writer.kinds[p] = writer.plan.group_labels[g];
        writer.charges[p] = writer.group_charges[g];
      }
    }
    if (writer.next_sharing != kNoRecipe) first = 0;
    mark_moved(recipe, first);
  }

  void set_level(std::size_t level, std::uint64_t k) {
    std::size_t const recipe = static_cast<std::size_t>(others[level]);
    PoolWriter& writer = writers[recipe];
    // The working structure holds every level's candidate 1 from the start;
    // a level that has no other stays as it is unless a sharer rewrites it.
    if (writer.source != PoolSource::level || writer.unchanging) return;
    StepChange change;
    if (k == 1) {
      writer.assignment = writer.first_assignment;
      if (writer.two_groups) collect_ones(writer.assignment, writer.ones);
    } else if (writer.two_groups) {
      writer.changed.clear();
      bool const stepped = advance_two_groups(writer.assignment, writer.ones, writer.changed);
      assert(stepped);
      (void)stepped;
      change.listed = true;
    } else if (writer.steps_by_permutation) {
      change.from = advance_to_next_candidate(writer.assignment);
      assert(change.from < writer.assignment.size());
    } else {
      writer.assignment = decode_candidate_assignment_indices(writer.plan, k);
    }
    mark_moved(recipe, collect_moved(writer, change));
  }

  void write_site(std::size_t site, std::string const& kind, long double charge) {
    Site& target = working.sites[site];
    if (!same_label(target.kind, kind)) target.kind = kind;
    target.oxidation = charge;
    if (potentials != nullptr) touched.push_back(site);
    if (cache == nullptr) {
      ReadyAtom& atom = working_ready.atoms[site];
      if (atom.kind != kind) atom.kind = kind;
      atom.oxidation = charge;
    }
  }

  void write_position(PoolWriter& writer, std::size_t p) {
    if (writer.source == PoolSource::level) {
      int const group = writer.assignment[p];
      std::size_t const g = static_cast<std::size_t>(group);
      write_site(writer.sites[p], writer.kinds[g], writer.charges[g]);
      writer.shown[p] = group;
    } else {
      write_site(writer.sites[p], writer.kinds[p], writer.charges[p]);
    }
  }

  // Recipe order, as the candidate ready model writes them.
  void rewrite_dirty_pools() {
    std::sort(dirty_recipes.begin(), dirty_recipes.end());
    for (std::size_t recipe : dirty_recipes) {
      PoolWriter& writer = writers[recipe];
      if (writer.moved_only) {
        for (std::size_t p : writer.moved) write_position(writer, p);
      } else {
        for (std::size_t p = writer.dirty_from; p < writer.sites.size(); ++p) write_position(writer, p);
      }
      writer.moved_only = false;
      writer.dirty = false;
    }
    dirty_recipes.clear();
  }

  long double energy() {
    Clock::time_point t0;
    if (timings != nullptr) t0 = Clock::now();
    rewrite_dirty_pools();
    Clock::time_point t1;
    if (timings != nullptr) t1 = Clock::now();
    long double const e = price_working();
    if (timings != nullptr) {
      timings->leaves += 1;
      timings->build_sec += seconds_between(t0, t1);
      timings->energy_sec += seconds_between(t1, Clock::now());
    }
    return e;
  }

  // The first leaf of a walk also brings the cache there, counted as the
  // structure-factor walk counts it, and the table loads its charges; the
  // cache takes the last leaf's state back at the end.
  long double price_working() {
    if (cache == nullptr) return evaluate_ready_energy(working_ready, rg_find_factor, chop_level).total;
    if (potentials == nullptr) return evaluate_total_with_incremental_update(*cache, working);
    long double e = 0.0L;
    if (potentials->loaded) {
      e = price_site_potential_change(*potentials, *cache, working, touched);
    } else {
      evaluate_total_with_incremental_update(*cache, working);
      load_site_potentials(*potentials, working);
      e = potentials->total;
    }
    touched.clear();
    return e;
  }

  void finish() {
    if (!keeps_loaded && potentials != nullptr && potentials->loaded) {
      store_site_potentials(*potentials, *cache, working);
    }
  }

  Clock::time_point snapshot_clock_start() const { return timings != nullptr ? Clock::now() : Clock::time_point{}; }
  void snapshot_clock_stop(Clock::time_point started) const {
    if (timings != nullptr) timings->build_sec += seconds_between(started, Clock::now());
  }

  StructureModel const& structure() const { return working; }

  // The candidate's assignment and labels, from the leaves' own for a window of indices.
  CandidateWindowEntry const& primary_lists(CandidateWindowEntry const& candidate) {
    if (summary.primary_slice_window.lists_decoded) return candidate;
    CandidateWindowEntry& entry = state.primary_entry;
    if (entry.candidate_index != candidate.candidate_index || entry.candidate_labels.empty()) {
      PoolWriter const& writer = writers[static_cast<std::size_t>(primary_recipe)];
      entry.candidate_index = candidate.candidate_index;
      entry.candidate_indices = writer.assignment;
      entry.candidate_labels = decode_candidate_assignment_labels_from_indices(writer.plan, writer.assignment);
    }
    return entry;
  }
};

// The primary's writer as the working structure holds the window's first
// candidate, whose lists the set-up made.
bool set_up_primary_writer(FastLeaves& leaves, PoolWriter& writer, CandidateWindowEntry const& front,
                           std::size_t pool_size) {
  ReadyModel const& ready = leaves.ready;
  SearchSpaceSummary const& summary = leaves.summary;
  std::vector<CandidateWindowEntry> const& window = summary.primary_slice_window.candidates;
  std::size_t const r = static_cast<std::size_t>(leaves.primary_recipe);
  std::size_t const length = primary_label_count(ready, summary, leaves.primary_recipe, window.front());
  if (summary.primary_slice_window.lists_decoded) {
    for (CandidateWindowEntry const& candidate : window) {
      if (candidate.candidate_labels.empty() && r >= summary.entries.size()) return false;
      if (primary_label_count(ready, summary, leaves.primary_recipe, candidate) != length) return false;
    }
  }
  ReadyRecipe const& recipe = ready.recipes[r];
  writer.source = PoolSource::primary;
  leaves.state.primary_labels = length;
  std::size_t const written = std::min(pool_size, length);
  collect_label_charges(recipe, writer.labels, writer.label_charges);
  writer.plan = build_recipe_decode_plan(recipe);
  for (std::string const& label : writer.plan.group_labels) {
    writer.group_charges.push_back(charge_of_label(writer, label));
  }
  writer.steps_by_permutation = (writer.plan.count_u64 >> 63) == 0;
  bool const own_lists = !summary.primary_slice_window.lists_decoded || !front.candidate_labels.empty();
  std::vector<std::string> const& firsts =
      own_lists ? front.candidate_labels : summary.entries[r].first_candidate_labels;
  writer.kinds.assign(firsts.begin(), firsts.begin() + static_cast<std::ptrdiff_t>(written));
  writer.moved.reserve(written);
  for (std::string const& kind : writer.kinds) {
    writer.charges.push_back(charge_of_label(writer, kind));
    writer.shown.push_back(group_of_label(writer.plan, kind));
  }
  writer.two_groups = writer.steps_by_permutation && writer.plan.group_counts.size() == 2;
  if (!summary.primary_slice_window.lists_decoded) {
    writer.assignment = front.candidate_indices;
    writer.assigned_index = front.candidate_index;
    if (writer.two_groups) collect_ones(writer.assignment, writer.ones);
  }
  return true;
}

// Sets up the fast leaves; false when the model has a feature they do not
// reproduce exactly, and the literal leaves must run instead.
bool prepare_fast_leaves(FastLeaves& leaves) {
  ReadyModel const& ready = leaves.ready;
  SearchSpaceSummary const& summary = leaves.summary;
  std::vector<CandidateWindowEntry> const& window = summary.primary_slice_window.candidates;
  std::size_t const recipe_count = ready.recipes.size();
  int const primary = leaves.primary_recipe;
  if (window.empty() || primary < 0 || static_cast<std::size_t>(primary) >= recipe_count) return false;
  for (int d = 0; d < 3; ++d) {
    if (ready.supercell_expansion[static_cast<std::size_t>(d)] <= 0) return false;
  }
  if (ready.atoms.empty()) return false;

  // The first leaf's combination: the first window candidate and candidate 1
  // of every enumerated recipe.
  std::vector<CandidateWindowEntry> combination(recipe_count);
  CandidateWindowEntry& front = combination[static_cast<std::size_t>(primary)];
  front = window.front();
  if (!summary.primary_slice_window.lists_decoded) {
    front = decoded_entry(build_recipe_decode_plan(ready.recipes[static_cast<std::size_t>(primary)]),
                          window.front().candidate_index);
  }
  std::vector<bool> enumerated(recipe_count, false);
  std::vector<RecipeDecodePlan> plans(recipe_count);  // of the enumerated recipes
  for (int recipe : leaves.others) {
    std::size_t const r = static_cast<std::size_t>(recipe);
    if (r >= summary.entries.size()) continue;
    enumerated[r] = true;
    // A pool of no sites (a species placed 0 times) writes nothing at any leaf.
    if (ready.recipes[r].random_pickup < 0) return false;
    plans[r] = build_recipe_decode_plan(ready.recipes[r]);
    combination[r] = decoded_entry(plans[r], 1);
  }
  leaves.working_ready = build_candidate_ready(ready, summary, combination);
  leaves.working = structure_from_ready(leaves.working_ready);
  std::size_t const site_count = leaves.working.sites.size();
  if (leaves.cache != nullptr) leaves.working_ready = ReadyModel{};  // only the cache-free leaves evaluate it

  // Pools by primitive label: site s is atom s mod (atoms per cell).
  std::size_t const atoms_per_cell = ready.atoms.size();
  std::unordered_map<std::string, std::vector<std::size_t>> pools;
  for (std::size_t s = 0; s < site_count; ++s) pools[ready.atoms[s % atoms_per_cell].kind].push_back(s);
  std::vector<std::size_t> const no_sites;
  leaves.writers.assign(recipe_count, PoolWriter{});
  for (std::size_t r = 0; r < recipe_count; ++r) {
    ReadyRecipe const& recipe = ready.recipes[r];
    PoolWriter& writer = leaves.writers[r];
    auto const found = pools.find(recipe.from);
    std::vector<std::size_t> const& pool = found == pools.end() ? no_sites : found->second;
    std::size_t length = 0;  // of the pool's leading sites the recipe writes
    if (static_cast<int>(r) == primary) {
      if (!set_up_primary_writer(leaves, writer, front, pool.size())) return false;
      length = writer.kinds.size();
    } else if (enumerated[r]) {
      writer.source = PoolSource::level;
      writer.plan = std::move(plans[r]);
      writer.kinds = writer.plan.group_labels;
      collect_label_charges(recipe, writer.labels, writer.label_charges);
      for (std::string const& kind : writer.kinds) writer.charges.push_back(charge_of_label(writer, kind));
      writer.first_assignment = combination[r].candidate_indices;
      writer.assignment = writer.first_assignment;
      std::uint64_t count = summary.entries[r].jobsize_u64;
      if (count == 0) count = 1;
      std::uint64_t const exact = writer.plan.count_u64;
      writer.steps_by_permutation = (exact >> 63) == 0 && count <= exact;
      writer.two_groups = writer.steps_by_permutation && writer.plan.group_counts.size() == 2;
      if (writer.two_groups) collect_ones(writer.assignment, writer.ones);
      writer.unchanging = count == 1;
      length = std::min(pool.size(), static_cast<std::size_t>(recipe.random_pickup));
      writer.shown.assign(writer.first_assignment.begin(),
                          writer.first_assignment.begin() + static_cast<std::ptrdiff_t>(length));
      writer.moved.reserve(length);
    }
    writer.sites.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // A recipe sharing its pool with a later one is written before it, so the
  // later one must be written again after it: each writer links to the next.
  std::unordered_map<std::string, std::size_t> next_of_pool;
  for (std::size_t r = recipe_count; r-- > 0;) {
    if (leaves.writers[r].sites.empty()) continue;
    auto const [later, first] = next_of_pool.try_emplace(ready.recipes[r].from, r);
    if (!first) {
      leaves.writers[r].next_sharing = later->second;
      later->second = r;
    }
  }
  // Rewritten are the primary, the levels that step and every later sharer
  // of their pools; the other pools keep their first leaf's charges.
  for (std::size_t r = 0; r < recipe_count; ++r) {
    PoolWriter const& writer = leaves.writers[r];
    if (writer.rewritten || writer.sites.empty()) continue;
    if (writer.source == PoolSource::fixed || writer.unchanging) continue;
    for (std::size_t sharer = r; sharer != kNoRecipe; sharer = leaves.writers[sharer].next_sharing) {
      leaves.writers[sharer].rewritten = true;
    }
  }

  leaves.dirty_recipes.reserve(recipe_count);  // each recipe at most once per leaf
  leaves.state.cache = leaves.cache;
  leaves.state.ready = &ready;
  leaves.state.primary_recipe = primary;
  return true;
}

// Whether the leaves a carry holds serve this window as they stand.
bool fast_leaves_carry_over(FastLeaves const& leaves) {
  FastLeafState const& state = leaves.state;
  if (state.writers.empty() || state.cache != leaves.cache || state.ready != &leaves.ready ||
      state.primary_recipe != leaves.primary_recipe) {
    return false;
  }
  std::size_t const primary = static_cast<std::size_t>(leaves.primary_recipe);
  std::vector<CandidateWindowEntry> const& window = leaves.summary.primary_slice_window.candidates;
  if (window.empty() || primary >= leaves.summary.entries.size()) return false;
  for (CandidateWindowEntry const& candidate : window) {
    if (primary_label_count(leaves.ready, leaves.summary, leaves.primary_recipe, candidate) != state.primary_labels) {
      return false;
    }
    if (!leaves.summary.primary_slice_window.lists_decoded) break;  // every candidate has as many
  }
  return true;
}

// Brings the cache to the working structure, the last leaf priced.
void store_fast_leaves(FastLeafState& state) {
  if (state.potentials != nullptr && state.potentials->loaded && state.cache != nullptr) {
    store_site_potentials(*state.potentials, *state.cache, state.working);
  }
}

}  // namespace

struct NestedWalkCarry::Leaves {
  FastLeafState state;
};

NestedWalkCarry::NestedWalkCarry() = default;
NestedWalkCarry::~NestedWalkCarry() = default;
NestedWalkCarry::NestedWalkCarry(NestedWalkCarry&&) noexcept = default;
NestedWalkCarry& NestedWalkCarry::operator=(NestedWalkCarry&&) noexcept = default;

void close_nested_walk(NestedWalkCarry& carry) {
  if (!carry.leaves) return;
  store_fast_leaves(carry.leaves->state);
  carry.leaves.reset();
}

namespace {

// Leaves of the whole window, saturating at 2^64 - 1.
std::uint64_t window_leaf_count(FastLeaves const& leaves, std::uint64_t walk_leaves) {
  std::uint64_t total = leaves.summary.primary_slice_window.candidates.size();
  std::uint64_t const most = std::numeric_limits<std::uint64_t>::max();
  for (int recipe : leaves.others) {
    std::size_t const r = static_cast<std::size_t>(recipe);
    if (r >= leaves.summary.entries.size()) continue;
    std::uint64_t const count = std::max<std::uint64_t>(leaves.summary.entries[r].jobsize_u64, 1);
    total = total > most / count ? most : total * count;
  }
  return std::max(total, walk_leaves);
}

// The working structure with every rewritten site at the charge of its
// recipe's most frequent group, the last recipe of a shared pool winning.
StructureModel reference_structure(FastLeaves const& leaves) {
  StructureModel reference = leaves.working;
  for (PoolWriter const& writer : leaves.writers) {
    if (!writer.rewritten || writer.plan.group_counts.empty()) continue;
    std::size_t const g = majority_group(writer.plan);
    long double const charge = writer.source == PoolSource::level ? writer.charges[g] : writer.group_charges[g];
    for (std::size_t site : writer.sites) reference.sites[site].oxidation = charge;
  }
  return reference;
}

// Prices the leaves through the caller's site potential table when one for
// exactly the sites the leaves rewrite exists or is affordable to build now.
void attach_site_potentials(FastLeaves& leaves, SitePotentialTable* table, std::uint64_t walk_leaves,
                            CancelPoll& poll) {
  if (table == nullptr || leaves.cache == nullptr || leaves.potentials != nullptr) return;
  std::vector<std::uint64_t> sites;
  for (PoolWriter const& writer : leaves.writers) {
    if (writer.rewritten) sites.insert(sites.end(), writer.sites.begin(), writer.sites.end());
  }
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  SwapEnergyCache const& cache = *leaves.cache;
  SupercellLayout layout;
  for (std::size_t d = 0; d < 3; ++d) layout.cells[d] = static_cast<std::size_t>(leaves.ready.supercell_expansion[d]);
  layout.atoms_per_cell = leaves.ready.atoms.size();
  if (sites.empty() || !supercell_layout_fits(layout, cache.site_count)) return;
  if (table->sites.empty()) {
    std::vector<bool> atoms(layout.atoms_per_cell, false);
    std::size_t basis = 0;
    for (std::uint64_t site : sites) {
      std::size_t const atom = site % layout.atoms_per_cell;
      if (!atoms[atom]) ++basis;
      atoms[atom] = true;
    }
    if (!site_potentials_affordable(layout, cache.kpoint_weights.size(), basis, sites.size(),
                                    window_leaf_count(leaves, walk_leaves))) {
      return;
    }
    *table = build_site_potential_table(cache, layout, std::move(sites), reference_structure(leaves), poll);
  } else if (table->sites != sites || table->slot_of_site.size() != cache.site_count) {
    return;
  }
  table->loaded = false;  // the first leaf loads it
  leaves.potentials = table;
  leaves.touched.reserve(leaves.working.sites.size());
}

// The walk with the fast leaves when allowed and able, else the literal ones.
WindowEvaluation evaluate_nested_window(ReadyModel const& ready, SearchSpaceSummary const& summary, int rg_find_factor,
                                        long double chop_level, SwapEnergyCache* cache, bool no_entries,
                                        NestedWindowProgress const& progress, NestedWindowControl const& control,
                                        bool allow_fast) {
  int const primary = summary.primary_slice_window.recipe_index;
  if (primary < 0) {
    if (control.finished_candidates != nullptr) *control.finished_candidates = 0;
    WindowEvaluation evaluation;
    evaluation.recipe_index = primary;
    return evaluation;
  }
  std::vector<int> const others = other_recipes(ready, primary);
  CancelPoll poll = start_cancel_poll(control);
  bool const cached = cache != nullptr;
  if (allow_fast) {
    FastLeafState own;
    FastLeafState* state = &own;
    if (control.carry != nullptr) {
      if (!control.carry->leaves) control.carry->leaves = std::make_unique<NestedWalkCarry::Leaves>();
      state = &control.carry->leaves->state;
    }
    FastLeaves fast(ready, summary, rg_find_factor, chop_level, cache, others, primary, control.timings, *state);
    fast.keeps_loaded = control.carry != nullptr;
    bool able = fast_leaves_carry_over(fast);
    if (!able) {
      store_fast_leaves(*state);
      *state = FastLeafState{};
      able = prepare_fast_leaves(fast);
    }
    if (able) {
      attach_site_potentials(fast, control.potentials, control.walk_leaves, poll);
      return run_nested_walk(ready, summary, no_entries, progress, control, poll, cached, fast, others);
    }
  } else if (control.carry != nullptr) {
    close_nested_walk(*control.carry);
  }
  LiteralLeaves literal(ready, summary, rg_find_factor, chop_level, cache, others, primary);
  return run_nested_walk(ready, summary, no_entries, progress, control, poll, cached, literal, others);
}

}  // namespace

WindowEvaluation evaluate_nested_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                                      int rg_find_factor, long double chop_level,
                                                      SwapEnergyCache* cache, bool no_entries,
                                                      NestedWindowProgress progress,
                                                      NestedWindowControl const& control) {
  return evaluate_nested_window(ready, summary, rg_find_factor, chop_level, cache, no_entries, progress, control, true);
}

WindowEvaluation evaluate_nested_primary_slice_window_literal(ReadyModel const& ready,
                                                              SearchSpaceSummary const& summary, int rg_find_factor,
                                                              long double chop_level, SwapEnergyCache* cache,
                                                              bool no_entries, NestedWindowProgress progress,
                                                              NestedWindowControl const& control) {
  return evaluate_nested_window(ready, summary, rg_find_factor, chop_level, cache, no_entries, progress, control,
                                false);
}

}  // namespace zel::solve_steps
