/*
 * Builds, for each candidate of the summary's primary slice window, a supercell model in which
 * every recipe's site pool is relabelled and recharged by a candidate. It then prices that model
 * with the Ewald energy and folds the result into running statistics, best and worst snapshots and
 * optional per-candidate entries. build_candidate_ready expands the primitive atoms, groups sites
 * by primitive label and overwrites each pool with the given candidate's labels, or else the
 * summary's first candidate's. evaluate_primary_slice_window calls it once per window candidate.
 * kept_entry_bytes and window_entries_bytes estimate what those entries would hold before anything
 * is evaluated.
 */
#include "core/solve/window_evaluation.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/canonical_supercell.hpp"
#include "core/model/ewald.hpp"
#include "core/model/memory_limit.hpp"
#include "core/model/ready_structure.hpp"
#include "core/solve/search_space.hpp"

namespace zel::solve_steps {

namespace {

// Charge of every label a recipe writes: its own label, then the placed
// species in order (a later modification of the same species wins).
std::unordered_map<std::string, long double> recipe_label_charges(ReadyRecipe const& recipe) {
  std::unordered_map<std::string, long double> charges;
  charges[recipe.from] = recipe.oxidation;
  for (ReadyRecipeModification const& modification : recipe.modifications) {
    // A modification with count 0 or to "vac" adds no charge, so such a label later read through
    // operator[] in build_candidate_ready is inserted with 0.
    if (modification.count > 0 && modification.to != "vac") {
      charges[modification.to] = modification.oxidation;
    }
  }
  return charges;
}

// Strict comparisons keep the first candidate on ties; with local_e_min at +infinity and
// local_e_max at -infinity, the first energy sets both and copies the structure into both
// snapshots.
void record_extremes(WindowEvaluation& evaluation, long double energy, std::uint64_t candidate_index,
                     StructureModel const& structure, std::string const& label) {
  if (energy < evaluation.local_e_min) {
    evaluation.local_e_min = energy;
    evaluation.local_best_candidate_index = candidate_index;
    evaluation.best = StructureSnapshot{structure, energy, label};
    evaluation.best_present = true;
  }
  if (energy > evaluation.local_e_max) {
    evaluation.local_e_max = energy;
    evaluation.local_worst_candidate_index = candidate_index;
    evaluation.worst = StructureSnapshot{structure, energy, label};
    evaluation.worst_present = true;
  }
}

}  // namespace

void add_energy(EnergyStats& stats, long double energy) {
  // The first energy must set both bounds because min_e and max_e start at 0, which would
  // otherwise stay the minimum of all-positive energies. Example: -1 then -3 gives min -3, max -1,
  // sum -4, sum_e2 10.
  if (stats.count == 0) {
    stats.min_e = energy;
    stats.max_e = energy;
  } else {
    if (energy < stats.min_e) stats.min_e = energy;
    if (energy > stats.max_e) stats.max_e = energy;
  }
  stats.count += 1;
  stats.sum_e += energy;
  stats.sum_e2 += energy * energy;
}

// Every string is sized by the longest label among atoms and recipes, an upper bound. The entry's
// own bytes come from the struct, the int assignment, its labels, the snapshot label and the site
// list, and the caller's copy adds a fixed amount plus a per-site cost.
long double kept_entry_bytes(ReadyModel const& ready, std::size_t positions, EntryCopyCost const& copy) {
  std::size_t longest = 0;
  for (ReadyAtom const& atom : ready.atoms) longest = std::max(longest, atom.kind.size());
  for (ReadyRecipe const& recipe : ready.recipes) {
    longest = std::max(longest, recipe.from.size());
    for (ReadyRecipeModification const& modification : recipe.modifications) {
      longest = std::max(longest, modification.to.size());
    }
  }
  long double const assigned = static_cast<long double>(positions);
  long double const sites = static_cast<long double>(count_supercell_sites(ready));
  // The 32 extra characters cover "::candidate_" (12) and up to 20 decimal digits of a 64-bit
  // index.
  std::size_t const label = ready.output_prefix.size() + 32;  // prefix, "::candidate_", index
  long double const own = static_cast<long double>(sizeof(WindowEvaluationEntry)) +
                          assigned * static_cast<long double>(sizeof(int)) + text_list_bytes(assigned, longest) +
                          text_list_bytes(1.0L, label) + site_list_bytes(sites, longest);
  long double const kind = static_cast<long double>(longest) * copy.bytes_per_kind_character;
  // Example: 8 sites, longest label 2 and 4 bytes per kind character give kind = 8, so each site
  // adds bytes_per_site + 8.
  return own + copy.bytes + sites * (copy.bytes_per_site + kind);
}

long double window_entries_bytes(ReadyModel const& ready, SearchSpaceSummary const& summary, std::size_t kept,
                                 EntryCopyCost const& copy) {
  PrimarySliceWindow const& window = summary.primary_slice_window;
  if (window.candidates.empty()) return 0.0L;
  // One entry per combination: the window's candidates times every other
  // recipe's candidates (a count of 0 is still walked once).
  long double entries = static_cast<long double>(window.candidates.size());
  // Example: 3 window candidates and other recipes with counts 6 and 0 give 3 * 6 * 1 = 18
  // entries.
  for (std::size_t r = 0; r < summary.entries.size(); ++r) {
    if (static_cast<int>(r) == window.recipe_index) continue;
    entries *= static_cast<long double>(std::max<std::uint64_t>(summary.entries[r].jobsize_u64, 1));
  }
  // The front candidate's assignment length prices every entry, as all are taken to have that
  // length.
  std::size_t const positions = window.candidates.front().candidate_indices.size();
  // The kept entries are priced at the same per-entry size as the new ones.
  return (entries + static_cast<long double>(kept)) * kept_entry_bytes(ready, positions, copy);
}

std::string candidate_snapshot_label(std::string const& output_prefix, std::uint64_t candidate_index) {
  return output_prefix + "::candidate_" + std::to_string(candidate_index);
}

// The result copies the expanded lattice, rg_find_factor, chop_level and output_prefix, and leaves
// recipes empty.
ReadyModel build_candidate_ready(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                 std::vector<CandidateWindowEntry> const& entries) {
  int const na = ready.supercell_expansion[0];
  int const nb = ready.supercell_expansion[1];
  int const nc = ready.supercell_expansion[2];

  ReadyModel result;
  result.lattice = expanded_lattice(ready);
  result.rg_find_factor = ready.rg_find_factor;
  result.chop_level = ready.chop_level;
  result.output_prefix = ready.output_prefix;

  std::vector<ReadyAtom>& atoms = result.atoms;
  // A non-positive expansion factor yields no atoms, so every pool lookup below misses and no
  // species are counted.
  if (na > 0 && nb > 0 && nc > 0) {
    atoms.reserve(count_supercell_sites(ready));
    for_each_supercell_site(ready, [&](ReadyAtom const& atom, int i, int j, int k) {
      atoms.push_back(ReadyAtom{atom.kind, atom.oxidation, supercell_fraction(atom.x, i, na),
                                supercell_fraction(atom.y, j, nb), supercell_fraction(atom.z, k, nc)});
    });
  }

  // Pools follow the primitive labels, taken before any relabelling.
  std::unordered_map<std::string, std::vector<std::size_t>> pools;
  // Pool indices follow supercell walk order, so label p lands on the p-th site of that primitive
  // kind. Two recipes with the same from label share a pool, and the later recipe's writes win.
  for (std::size_t s = 0; s < atoms.size(); ++s) pools[atoms[s].kind].push_back(s);

  for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
    ReadyRecipe const& recipe = ready.recipes[r];
    auto const pool = pools.find(recipe.from);
    if (pool == pools.end()) continue;
    std::vector<std::string> const* labels = nullptr;
    // The given candidate's labels win; otherwise the summary's first candidate is used, and a
    // recipe beyond both lists is left untouched.
    if (r < entries.size() && !entries[r].candidate_labels.empty()) {
      labels = &entries[r].candidate_labels;
    } else if (r < summary.entries.size()) {
      labels = &summary.entries[r].first_candidate_labels;
    }
    if (labels == nullptr) continue;
    // A label the recipe does not know takes the charge 0.
    std::unordered_map<std::string, long double> charges = recipe_label_charges(recipe);
    // Extra labels are ignored and extra sites keep their primitive label and charge. Example: 4
    // labels over 6 sites leave the last 2 unchanged.
    std::size_t const written = std::min(labels->size(), pool->second.size());
    for (std::size_t p = 0; p < written; ++p) {
      ReadyAtom& atom = atoms[pool->second[p]];
      atom.kind = (*labels)[p];
      atom.oxidation = charges[(*labels)[p]];
    }
  }

  // Species are listed in order of first appearance, found by a linear search per atom.
  for (ReadyAtom const& atom : atoms) {
    auto const known = std::find_if(result.poscar_species_counts.begin(), result.poscar_species_counts.end(),
                                    [&](CompositionEntry const& entry) { return entry.kind == atom.kind; });
    if (known == result.poscar_species_counts.end()) {
      result.poscar_species_counts.push_back(CompositionEntry{atom.kind, 1});
    } else {
      known->count += 1;
    }
  }
  return result;
}

// Default-constructed entries have empty candidate_labels, so every recipe but the window's falls
// back to its first candidate; an out-of-range window index puts all recipes there.
ReadyModel build_candidate_ready(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                 CandidateWindowEntry const& entry) {
  std::vector<CandidateWindowEntry> entries(ready.recipes.size());
  int const recipe_index = summary.primary_slice_window.recipe_index;
  if (recipe_index >= 0 && static_cast<std::size_t>(recipe_index) < entries.size()) {
    entries[static_cast<std::size_t>(recipe_index)] = entry;
  }
  return build_candidate_ready(ready, summary, entries);
}

WindowEvaluation evaluate_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                               int rg_find_factor, long double chop_level, bool no_entries) {
  WindowEvaluation evaluation;
  evaluation.recipe_index = summary.primary_slice_window.recipe_index;
  // Without a primary recipe the evaluation returns with zero extremes and no statistics.
  if (evaluation.recipe_index < 0) return evaluation;
  // The infinities guarantee that the first energy beats both bounds.
  evaluation.local_e_min = std::numeric_limits<long double>::infinity();
  evaluation.local_e_max = -std::numeric_limits<long double>::infinity();

  for (CandidateWindowEntry const& candidate : summary.primary_slice_window.candidates) {
    ReadyModel const candidate_ready = build_candidate_ready(ready, summary, candidate);
    long double const energy = evaluate_ready_energy(candidate_ready, rg_find_factor, chop_level).total;
    add_energy(evaluation.stats, energy);
    evaluation.local_count_total += 1;
    // This is tested before record_extremes moves the bounds, so with no_entries only candidates
    // that set a new extreme pay for structure_from_ready and the label.
    bool const extreme = energy < evaluation.local_e_min || energy > evaluation.local_e_max;
    if (!extreme && no_entries) continue;
    StructureModel structure = structure_from_ready(candidate_ready);
    std::string label = candidate_snapshot_label(ready.output_prefix, candidate.candidate_index);
    record_extremes(evaluation, energy, candidate.candidate_index, structure, label);
    // Entries take the structure and label by move, after record_extremes has copied them.
    if (!no_entries) {
      evaluation.entries.push_back(
          WindowEvaluationEntry{candidate.candidate_index, energy, candidate.candidate_indices,
                                candidate.candidate_labels,
                                StructureSnapshot{std::move(structure), energy, std::move(label)}});
    }
  }
  // An empty window would otherwise leave the infinities in place; the header promises 0.
  if (evaluation.local_count_total == 0) {
    evaluation.local_e_min = 0.0L;
    evaluation.local_e_max = 0.0L;
  }
  return evaluation;
}

}  // namespace zel::solve_steps
