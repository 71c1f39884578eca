// Candidate ready models (one candidate per recipe, expanded into the
// supercell) and the evaluation of a window of primary candidates into
// energy statistics, best and worst structures and per-candidate entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace zel {

struct SearchSpaceSummary;
struct CandidateWindowEntry;

// Running statistics of energies in eV; min_e and max_e mean something only
// once count > 0.
struct EnergyStats {
  std::uint64_t count = 0;
  long double sum_e = 0.0L;   // eV
  long double sum_e2 = 0.0L;  // eV^2
  long double min_e = 0.0L;   // eV
  long double max_e = 0.0L;   // eV
};

// A labelled structure with its energy.
struct StructureSnapshot {
  StructureModel structure;
  long double energy = 0.0L;  // eV
  std::string label;          // e.g. "<prefix>::candidate_17"
};

// One evaluated energy, named by the primary candidate it was found under.
struct WindowEvaluationEntry {
  std::uint64_t candidate_index = 0;          // 1-based primary candidate index
  long double energy = 0.0L;                  // total energy, eV
  std::vector<int> candidate_indices;         // the primary candidate's assignment
  std::vector<std::string> candidate_labels;  // its labels
  StructureSnapshot snapshot;                 // the evaluated structure
};

// What a caller's own copy of each kept entry (a result dictionary, say)
// adds to the entry while both are held, as the result is handed over.
struct EntryCopyCost {
  long double bytes = 0.0L;                     // per entry
  long double bytes_per_site = 0.0L;            // per site of its structure
  long double bytes_per_kind_character = 0.0L;  // per site, per character of the longest kind
};

struct WindowEvaluation {
  int recipe_index = -1;                          // the window's (primary) recipe
  long double local_e_min = 0.0L;                 // eV; 0 when nothing was evaluated
  long double local_e_max = 0.0L;                 // eV; 0 when nothing was evaluated
  std::uint64_t local_best_candidate_index = 0;   // primary candidate of local_e_min
  std::uint64_t local_worst_candidate_index = 0;  // primary candidate of local_e_max
  std::uint64_t local_count_total = 0;            // energies evaluated
  EnergyStats stats;                              // every energy evaluated
  StructureSnapshot best;                         // structure of local_e_min (the first found on ties)
  StructureSnapshot worst;                        // structure of local_e_max (the first found on ties)
  bool best_present = false;
  bool worst_present = false;
  std::vector<WindowEvaluationEntry> entries;  // evaluation order; empty when suppressed
};

}  // namespace zel

namespace zel::solve_steps {

// Adds one energy: the first sets min and max, later ones replace them only
// when strictly beyond.
void add_energy(EnergyStats& stats, long double energy);

// Bytes one kept entry holds whose primary assignment has `positions`
// positions: the assignment, its labels, the snapshot label and a structure
// of the supercell, with the caller's copy of it.
long double kept_entry_bytes(ReadyModel const& ready, std::size_t positions, EntryCopyCost const& copy);

// Bytes the entries of an evaluation of the summary's primary_slice_window
// hold: one per combination with the other recipes, each of
// kept_entry_bytes; `kept` entries of the same size are held already.
long double window_entries_bytes(ReadyModel const& ready, SearchSpaceSummary const& summary, std::size_t kept,
                                 EntryCopyCost const& copy);

// "<output_prefix>::candidate_<index>", the label of every window snapshot.
std::string candidate_snapshot_label(std::string const& output_prefix, std::uint64_t candidate_index);

// The supercell of `ready` as its own primitive cell (expansion 1 1 1, no
// recipes), each recipe's pool relabelled and recharged by its candidate.
// entries[r] is recipe r's candidate; an empty candidate_labels (or a missing
// element) stands for the recipe's first candidate.
ReadyModel build_candidate_ready(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                 std::vector<CandidateWindowEntry> const& entries);
// The primary recipe (the summary window's recipe) at `entry`, every other
// recipe at its first candidate.
ReadyModel build_candidate_ready(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                 CandidateWindowEntry const& entry);

// Full Ewald energy of every candidate of the summary's primary_slice_window,
// the other recipes at their first candidate. no_entries suppresses entries.
WindowEvaluation evaluate_primary_slice_window(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                               int rg_find_factor, long double chop_level, bool no_entries);

}  // namespace zel::solve_steps
