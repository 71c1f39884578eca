/*
 * Lets a scheduled call with a time budget undo windows it has folded into its result. note_window
 * snapshots the result's totals before each window is added, and note_replaced stacks each best or
 * worst structure that a window displaces, tagged with that window's index in ledger.windows.
 * hand_on_windows_from finds the first window at or past an offset and rolls the totals, entries,
 * energy table and extremes back to that snapshot. It also drops the ledger from that window on.
 * Both notes must come before the window's values change the result.
 */
#include "core/solve/window_ledger.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/solve/solve_state.hpp"

namespace zel::solve_steps {
namespace {

// Puts back the extreme as it was before window `first`.
void restore_extreme(std::vector<WindowLedger::Replaced>& replaced, std::size_t first, StructureSnapshot& seen,
                     bool& present) {
  // Popping newest first leaves the oldest replacement made at or after `first` applied last.
  // Example: replacements at windows 1, 3 and 4 with first = 3 pop 4 then 3, restoring the
  // structure saved when window 3 displaced it.
  while (!replaced.empty() && replaced.back().window >= first) {
    seen = std::move(replaced.back().snapshot);
    present = replaced.back().present;
    replaced.pop_back();
  }
}

}  // namespace

// Only a call with both a schedule and a time budget keeps a ledger.
bool keeps_window_ledger(SolveState const& state) { return state.schedule && state.time_budget; }

void note_window(SolveState& state, std::uint64_t offset) {
  SolveResult const& result = state.result;
  WindowEvaluation const& total = result.window_evaluation;
  LocalEnumerationLoopSummary const& loop = result.local_enumeration_loop;
  state.ledger.windows.push_back({offset, loop.processed_chunks, loop.processed_candidates, total.local_count_total,
                                  total.local_e_min, total.local_e_max, total.local_best_candidate_index,
                                  total.local_worst_candidate_index, total.entries.size(),
                                  result.local_reduction.local_energy_table});
}

void note_replaced(std::vector<WindowLedger::Replaced>& replaced, std::size_t window, StructureSnapshot& seen,
                   bool present) {
  // seen is moved from, so it must be reassigned before it is read again.
  replaced.push_back({window, std::move(seen), present});
}

void hand_on_windows_from(SolveState& state, std::uint64_t offset) {
  WindowLedger& ledger = state.ledger;
  // Windows are in ascending offset, so every window after the found one also lies at or past
  // offset.
  auto const first = std::find_if(ledger.windows.begin(), ledger.windows.end(),
                                  [offset](WindowLedger::Before const& before) { return before.offset >= offset; });
  // When no window qualifies, the result is left whole and no message is added.
  if (first == ledger.windows.end()) return;
  auto const index = static_cast<std::size_t>(first - ledger.windows.begin());
  WindowLedger::Before const& before = *first;
  SolveResult& result = state.result;
  LocalEnumerationLoopSummary& loop = result.local_enumeration_loop;
  WindowEvaluation& total = result.window_evaluation;
  // The handed count is taken before processed_candidates is reset.
  std::uint64_t const handed = loop.processed_candidates - before.processed_candidates;
  loop.processed_chunks = before.processed_chunks;
  loop.processed_candidates = before.processed_candidates;
  total.local_count_total = before.count_total;
  total.local_e_min = before.e_min;
  total.local_e_max = before.e_max;
  total.local_best_candidate_index = before.best_index;
  total.local_worst_candidate_index = before.worst_index;
  // Entries are cut back to the count held before the window.
  total.entries.erase(total.entries.begin() + static_cast<std::ptrdiff_t>(before.entries), total.entries.end());
  result.local_reduction.local_energy_table = before.table;
  restore_extreme(ledger.best, index, state.best_seen, state.best_seen_present);
  restore_extreme(ledger.worst, index, state.worst_seen, state.worst_seen_present);
  // In save-memory mode the result's best and worst are rebuilt from the restored extremes, or
  // emptied when none remain.
  if (state.options().enumeration_save_memory) {
    // Without entries the result held the extremes during the loop.
    result.best = state.best_seen_present ? state.best_seen : StructureSnapshot{};
    result.worst = state.worst_seen_present ? state.worst_seen : StructureSnapshot{};
  }
  result.messages.push_back(
      "[SOLVE] scheduled_windows_left_to_next_call=" + std::to_string(ledger.windows.size() - index) +
      " from_offset=" + std::to_string(offset) + " energies=" + std::to_string(handed));
  // The erase comes after the message, which uses the window count that is about to be removed.
  ledger.windows.erase(first, ledger.windows.end());
}

}  // namespace zel::solve_steps
