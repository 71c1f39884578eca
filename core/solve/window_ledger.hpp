// The windows a scheduled time-budget call hands on to the next call. Such a
// call ends where the earliest rank left work unpriced, and the next call
// prices everything from there again, also what other ranks priced beyond
// it. So that each configuration counts once over the calls of the walk, the
// call keeps what its totals held before each window it folded in, and in
// the end leaves the windows at or beyond that position out of its result:
// the next call counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/solve/solve_records.hpp"
#include "core/solve/window_evaluation.hpp"

namespace zel::solve_steps {

struct SolveState;

struct WindowLedger {
  // The call's totals just before one window was folded in.
  struct Before {
    std::uint64_t offset = 0;  // the window's requested offset
    int processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t count_total = 0;
    long double e_min = 0.0L;
    long double e_max = 0.0L;
    std::uint64_t best_index = 0;
    std::uint64_t worst_index = 0;
    std::size_t entries = 0;
    EnergyStats table;
  };
  // An extreme's structure that a later window replaced.
  struct Replaced {
    std::size_t window = 0;  // ordinal of the window that replaced it
    StructureSnapshot snapshot;
    bool present = false;
  };
  std::vector<Before> windows;  // in walk order, so in ascending offset
  std::vector<Replaced> best;
  std::vector<Replaced> worst;
};

// Whether this call may hand windows on: a time budget under scheduling.
bool keeps_window_ledger(SolveState const& state);

// Notes the totals before the window at `offset` is folded in.
void note_window(SolveState& state, std::uint64_t offset);

// Keeps the extreme that the window being folded in replaces.
void note_replaced(std::vector<WindowLedger::Replaced>& replaced, std::size_t window, StructureSnapshot& seen,
                   bool present);

// Leaves every window at or beyond `offset` out of the result, as if it had
// never been folded in, and says how many there were.
void hand_on_windows_from(SolveState& state, std::uint64_t offset);

}  // namespace zel::solve_steps
