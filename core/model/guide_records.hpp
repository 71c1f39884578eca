// Plain records of everything the guide needs to prepare a ready model.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/records.hpp"

namespace zel {

// One recipe as the user writes it: the sites of `from` are shared among `to`.
struct RecipeSpec {
  std::string from;             // kind whose sites form the pool
  std::vector<std::string> to;  // kinds the pool may hold, in order; "vac" is a vacancy
};

struct CompositionSpec {
  std::vector<CompositionEntry> entries;  // target count per kind, in the order given
  int n_target_sites = 0;                 // sites wanted in the supercell
  std::string number_fixed_at = "O";      // carried along; the guide does not read it
};

struct ChargeMap {
  // (kind, charge in e) in the order given; repeated kinds are kept, not merged.
  std::vector<std::pair<std::string, long double>> values;
};

// Acts on fractional coordinates: image r = m[r][0] x + m[r][1] y + m[r][2] z + m[r][3].
struct SymmetryOperation {
  std::array<std::array<long double, 4>, 3> matrix{};  // rotation columns 0-2, translation column 3
};

struct SymmetryModel {
  int space_group = 1;
  std::vector<SymmetryOperation> wyc_operations;  // generate added-ion positions
  bool from_spglib = false;                       // carried from Python, never read by the core
};

struct GuideOptions {
  int n_random_seeds = 2000;               // added-ion trials
  long double shell_width = 1.0L;          // angstrom
  long double wyc_identity_length = 0.2L;  // angstrom
  std::array<long double, 3> abc_weights{2.0L, 2.0L, 1.0L};
  long double chop_level = 100.0L;  // decimal exponent for the guide's Ewald sums
  int target_cpu_time_sec = 600;    // carried; the guide does not read it
  bool strict_no_added_sites = false;
  bool skip_rg_optimization = false;
  bool skip_ewald_evaluation = false;
  int fixed_rg_find_factor = -1;  // 0 or below: no factor is fixed
  // No dictionary key: the caller's interrupt check, asked about every tenth of
  // a second inside the added-ion search and between the image-factor sums;
  // true fails with "guide cancelled" ("compute_add_ions cancelled" in the
  // search). Empty: never asked.
  std::function<bool()> cancel;
  // No dictionary key: a check of the ready model once it is built and before
  // the image-factor sums, for a caller that prices it further (run refuses
  // there a solve that cannot fit); its errors pass through. Empty: none.
  std::function<void(ReadyModel const&)> check_ready;
};

struct GuideInput {
  StructureModel structure;  // primitive structure
  CompositionSpec composition;
  ChargeMap charges;
  std::vector<RecipeSpec> recipes;                  // in order
  bool supercell_expansion_given = false;           // true: use supercell_expansion as given
  std::array<int, 3> supercell_expansion{1, 1, 1};  // repetitions along a, b, c
  SymmetryModel symmetry;
  GuideOptions options;
};

}  // namespace zel
