// Small ready models for the solve tests and an independent brute force over
// every combination of their recipes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/model/ewald.hpp"
#include "core/model/records.hpp"
#include "core/model/ready_structure.hpp"
#include "core/solve/solve.hpp"
#include "core/solve/window_evaluation.hpp"
#include "tests/cpp/window_test_fixtures.hpp"

namespace zel::solve_test {

using window_test::recipe;

// Twelve sites in a low-symmetry cell (no two combinations related by
// symmetry): four Mg (+2) and four O (-2) pool sites, two Ca (+2), two S (-2).
// Recipes in this order: Mg takes two Li and two Al (6 candidates, or 3 with
// `small_secondary`: three of four Mg sites, one Be); O takes one F and one N
// (12 candidates, the primary recipe). Every combination is neutral.
inline ReadyModel two_recipe_model(bool small_secondary = false) {
  ReadyModel ready;
  ready.lattice.a = {5.6L, 0.0L, 0.0L};
  ready.lattice.b = {0.4L, 5.1L, 0.0L};
  ready.lattice.c = {0.2L, 0.3L, 5.9L};
  ready.atoms = {{"Mg", 2.0L, 0.02L, 0.01L, 0.0L},  {"Mg", 2.0L, 0.51L, 0.47L, 0.03L},
                 {"Mg", 2.0L, 0.49L, 0.04L, 0.52L}, {"Mg", 2.0L, 0.03L, 0.55L, 0.46L},
                 {"O", -2.0L, 0.53L, 0.02L, 0.05L}, {"O", -2.0L, 0.01L, 0.49L, 0.02L},
                 {"O", -2.0L, 0.04L, 0.03L, 0.51L}, {"O", -2.0L, 0.47L, 0.52L, 0.55L},
                 {"Ca", 2.0L, 0.26L, 0.24L, 0.27L}, {"Ca", 2.0L, 0.74L, 0.77L, 0.23L},
                 {"S", -2.0L, 0.76L, 0.26L, 0.74L}, {"S", -2.0L, 0.22L, 0.73L, 0.78L}};
  ready.output_prefix = "MgO";
  if (small_secondary) {
    ready.recipes.push_back(recipe("Mg", 2.0L, 3, {{"Be", 2.0L, 1}}));
  } else {
    ready.recipes.push_back(recipe("Mg", 2.0L, 4, {{"Li", 1.0L, 2}, {"Al", 3.0L, 2}}));
  }
  ready.recipes.push_back(recipe("O", -2.0L, 4, {{"F", -1.0L, 1}, {"N", -3.0L, 1}}));
  return ready;
}

// `pool` O (-2) sites and as many Mg (+2) sites on a jittered grid; one
// recipe: every O site is in the pool, one F (-1) and one N (-3), plus one
// Cl (-2) when `third` is set: pool * (pool - 1) candidates, times pool - 2.
inline ReadyModel single_recipe_model(int pool, bool third = false) {
  ReadyModel ready;
  ready.lattice.a = {9.0L, 0.0L, 0.0L};
  ready.lattice.b = {0.3L, 9.2L, 0.0L};
  ready.lattice.c = {0.1L, 0.2L, 8.8L};
  int anions = 0;
  int cations = 0;
  int point = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k, ++point) {
        bool const anion = (i + j + k) % 2 == 1;
        int& n = anion ? anions : cations;
        if (n >= pool) continue;
        ++n;
        long double const jitter = 0.01L * static_cast<long double>((point * 7) % 5);
        ready.atoms.push_back({anion ? "O" : "Mg", anion ? -2.0L : 2.0L, i / 4.0L + jitter,
                               j / 4.0L + 0.5L * jitter, k / 4.0L});
      }
    }
  }
  ready.output_prefix = "S";
  std::vector<ReadyRecipeModification> mods{{"F", -1.0L, 1}, {"N", -3.0L, 1}};
  if (third) mods.push_back({"Cl", -2.0L, 1});
  ready.recipes.push_back(recipe("O", -2.0L, pool, mods));
  return ready;
}

// Every distinct label sequence of a recipe's pool, in any order.
inline std::vector<std::vector<std::string>> label_sequences(ReadyRecipe const& r) {
  std::vector<std::string> labels;
  int placed = 0;
  for (auto const& m : r.modifications) {
    if (m.count <= 0 || m.to == "vac") continue;
    labels.insert(labels.end(), static_cast<std::size_t>(m.count), m.to);
    placed += m.count;
  }
  labels.insert(labels.end(), static_cast<std::size_t>(r.random_pickup - placed), r.from);
  std::sort(labels.begin(), labels.end());
  std::vector<std::vector<std::string>> out;
  do {
    out.push_back(labels);
  } while (std::next_permutation(labels.begin(), labels.end()));
  return out;
}

inline long double label_charge(ReadyRecipe const& r, std::string const& label) {
  if (label == r.from) return r.oxidation;
  for (auto const& m : r.modifications) {
    if (m.to == label) return m.oxidation;
  }
  return 0.0L;
}

// Statistics of the full Ewald energies of every combination, built from the
// primitive atoms directly (expansion 1 1 1 only).
inline EnergyStats brute_force_stats(ReadyModel const& ready) {
  std::vector<std::vector<std::size_t>> pools;
  std::vector<std::vector<std::vector<std::string>>> sequences;
  for (ReadyRecipe const& r : ready.recipes) {
    std::vector<std::size_t> pool;
    for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
      if (ready.atoms[i].kind == r.from) pool.push_back(i);
    }
    pools.push_back(pool);
    sequences.push_back(label_sequences(r));
  }
  EnergyStats stats;
  std::vector<std::size_t> choice(ready.recipes.size(), 0);
  while (true) {
    ReadyModel model;
    model.lattice = ready.lattice;
    model.atoms = ready.atoms;
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
      auto const& labels = sequences[r][choice[r]];
      for (std::size_t p = 0; p < labels.size(); ++p) {
        ReadyAtom& atom = model.atoms[pools[r][p]];
        atom.kind = labels[p];
        atom.oxidation = label_charge(ready.recipes[r], labels[p]);
      }
    }
    solve_steps::add_energy(stats, evaluate_ready_energy(model, 1, 8.0L).total);
    std::size_t r = 0;
    while (r < choice.size() && ++choice[r] == sequences[r].size()) choice[r++] = 0;
    if (r == choice.size()) break;
  }
  return stats;
}

inline long double full_energy(StructureModel const& structure) {
  return evaluate_ready_energy(solve_steps::ready_view_from_structure(structure, 1), 1, 8.0L).total;
}

inline bool has_line(std::vector<std::string> const& lines, std::string const& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::vector<std::string> lines_starting(std::vector<std::string> const& lines, std::string const& prefix) {
  std::vector<std::string> out;
  for (auto const& line : lines) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// A clock that moves only when told to: seconds since its start.
struct ScriptedClock {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  long double now_sec = 0.0L;
  long double step_per_read = 0.0L;  // added after every read

  solve_steps::SolveClock bind() {
    return [this] {
      auto const ns = static_cast<std::int64_t>(std::llroundl(now_sec * 1e9L));
      now_sec += step_per_read;
      return base + std::chrono::nanoseconds(ns);
    };
  }
};

inline SolveInput solve_input(ReadyModel ready) {
  SolveInput input;
  input.ready = std::move(ready);
  input.options.swap_loop_enabled = false;
  return input;
}

}  // namespace zel::solve_test
