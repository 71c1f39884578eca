// Models and window set-up shared by the benchmarks of the solve stage.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/model/ready_structure.hpp"
#include "core/model/records.hpp"
#include "core/model/swap_energy_cache.hpp"
#include "core/solve/nested_window_evaluation.hpp"
#include "core/solve/primary_window.hpp"
#include "core/solve/search_space.hpp"
#include "core/solve/window_evaluation.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a child process sent back, with the resources it used.
template <typename Report>
struct ChildRun {
  std::optional<Report> report;  // empty when the child failed
  double cpu_seconds = 0.0;      // user and system time of the whole child
  double peak_mb = 0.0;          // its maximum resident set
};

// Runs `work` in a forked child, so that its time and peak memory are its
// own; `work` returns its report, or nothing when its run went wrong.
template <typename Work>
auto run_in_child(Work work) -> ChildRun<typename std::invoke_result_t<Work>::value_type> {
  using Report = typename std::invoke_result_t<Work>::value_type;
  static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe");
  ChildRun<Report> run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  pid_t const child = fork();
  if (child == 0) {
    close(fds[0]);
    std::optional<Report> const report = work();
    if (!report) _exit(2);
    if (write(fds[1], &*report, sizeof(Report)) != static_cast<ssize_t>(sizeof(Report))) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  Report report{};
  if (read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) run.report = report;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  auto const seconds = [](timeval const& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return run;
}

// A cube of edge a (angstrom).
inline Lattice cubic_lattice(long double a) {
  Lattice lattice;
  lattice.a = {a, 0.0L, 0.0L};
  lattice.b = {0.0L, a, 0.0L};
  lattice.c = {0.0L, 0.0L, a};
  return lattice;
}

// Conventional rock-salt cell of lattice constant a (angstrom) repeated n
// times along each axis; no recipes.
inline ReadyModel rock_salt_cell(std::string const& cation, long double cation_charge, std::string const& anion,
                                 long double anion_charge, long double a, int n) {
  ReadyModel ready;
  ready.lattice = cubic_lattice(a);
  long double const h = 0.5L;
  ready.atoms = {{cation, cation_charge, 0.0L, 0.0L, 0.0L}, {cation, cation_charge, h, h, 0.0L},
                 {cation, cation_charge, h, 0.0L, h},       {cation, cation_charge, 0.0L, h, h},
                 {anion, anion_charge, h, 0.0L, 0.0L},      {anion, anion_charge, 0.0L, h, 0.0L},
                 {anion, anion_charge, 0.0L, 0.0L, h},      {anion, anion_charge, h, h, h}};
  ready.supercell_expansion = {n, n, n};
  return ready;
}

// The summary with its first window of `candidates` primary candidates.
inline SearchSpaceSummary window_summary(ReadyModel const& ready, int candidates) {
  SearchSpaceSummary summary = solve_steps::analyze_search_space(ready);
  summary.work_slice = solve_steps::analyze_work_slice(summary, ParallelRuntimeOptions{});
  std::vector<int> scratch_a;
  std::vector<int> scratch_b;
  summary.primary_slice_window =
      solve_steps::build_primary_slice_window(ready, summary, 0, candidates, 1, true, scratch_a, scratch_b);
  return summary;
}

// The cache a solve builds: on the structure with every recipe at its first candidate.
inline solve_steps::SwapEnergyCache first_candidate_cache(ReadyModel const& ready, SearchSpaceSummary const& summary,
                                                          int rg_find_factor, long double chop_level) {
  std::vector<CandidateWindowEntry> firsts;
  for (auto const& entry : summary.entries) {
    firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
  }
  return solve_steps::create_swap_energy_cache(
      solve_steps::structure_from_ready(solve_steps::build_candidate_ready(ready, summary, firsts)), rg_find_factor,
      chop_level);
}

// Stops a nested walk once its counter reaches `leaves`.
inline solve_steps::NestedWindowProgress stop_after(std::uint64_t leaves) {
  return [leaves](int, unsigned long long, unsigned long long, unsigned long long counter) {
    return counter < leaves;
  };
}

}  // namespace zel::bench
