// Times one full Ewald evaluation of rock-salt supercells at their converged
// image factor, ideal and with every site slightly displaced, against the
// floor: the libm calls for the distinct distances and phases, which the sum
// cannot avoid, and the time per admitted term.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/model/ewald.hpp"

namespace {

zel::ReadyModel rock_salt(int n) {
  constexpr long double a = 5.64L;
  zel::ReadyModel ready;
  ready.lattice.a = {a, 0.0L, 0.0L};
  ready.lattice.b = {0.0L, a, 0.0L};
  ready.lattice.c = {0.0L, 0.0L, a};
  long double const h = 0.5L;
  ready.atoms = {{"Na", 1.0L, 0.0L, 0.0L, 0.0L}, {"Na", 1.0L, 0.0L, h, h}, {"Na", 1.0L, h, 0.0L, h},
                 {"Na", 1.0L, h, h, 0.0L},       {"Cl", -1.0L, h, 0.0L, 0.0L}, {"Cl", -1.0L, 0.0L, h, 0.0L},
                 {"Cl", -1.0L, 0.0L, 0.0L, h},   {"Cl", -1.0L, h, h, h}};
  ready.supercell_expansion = {n, n, n};
  return ready;
}

// The same supercell written out site by site, each site moved by up to
// 0.01 angstrom along each axis: a relaxed structure whose distances and
// phases do not repeat.
zel::ReadyModel jittered(zel::ReadyModel const& ideal) {
  int const n = ideal.supercell_expansion[0];
  long double const scale = static_cast<long double>(n);
  zel::ReadyModel ready;
  for (int d = 0; d < 3; ++d) {
    ready.lattice.a[d] = ideal.lattice.a[d] * scale;
    ready.lattice.b[d] = ideal.lattice.b[d] * scale;
    ready.lattice.c[d] = ideal.lattice.c[d] * scale;
  }
  std::uint64_t seed = 12345;
  auto shift = [&seed, scale] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<long double>(seed >> 11) / 9007199254740992.0L - 0.5L) * (0.02L / 5.64L) / scale;
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        for (zel::ReadyAtom atom : ideal.atoms) {
          atom.x = (atom.x + i) / scale + shift();
          atom.y = (atom.y + j) / scale + shift();
          atom.z = (atom.z + k) / scale + shift();
          ready.atoms.push_back(atom);
        }
      }
    }
  }
  return ready;
}

// The smallest factor whose total equals the next one's bit for bit.
int converged_factor(zel::ReadyModel const& ready) {
  long double previous = zel::evaluate_ready_energy(ready, 1, 8.0L).total;
  for (int rg = 2;; ++rg) {
    long double const total = zel::evaluate_ready_energy(ready, rg, 8.0L).total;
    if (total == previous) {
      return rg - 1;
    }
    previous = total;
  }
}

template <typename Call>
double seconds_of(Call call) {
  auto const start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per call of a libm function over distinct arguments.
template <typename Function>
double seconds_per_call(Function function) {
  constexpr int calls = 200000;
  volatile long double sink = 0.0L;
  double const seconds = seconds_of([&] {
    for (int i = 0; i < calls; ++i) {
      sink = sink + function(0.5L + static_cast<long double>(i) * 1.0e-4L);
    }
  });
  return seconds / calls;
}

}  // namespace

int main() {
  double const erfcl_s = seconds_per_call([](long double x) { return erfcl(x); });
  double const sincosl_s = seconds_per_call([](long double x) {
    long double s = 0.0L, c = 0.0L;
    sincosl(x * 37.0L, &s, &c);
    return s + c;
  });
  std::printf("libm: erfcl %.1f ns, sincosl %.1f ns per call\n", erfcl_s * 1e9, sincosl_s * 1e9);
  // terms: admitted real-space pairs plus reciprocal vectors times charges;
  // floor_s: the erfcl and sincosl calls the evaluation made, at the rates above.
  std::printf("%-6s %6s %3s %6s %6s %10s %10s %9s %9s %9s %9s %8s %20s\n", "case", "sites", "rg", "cells", "recip",
              "real_terms", "recip_terms", "erfcl", "sincosl", "seconds", "floor_s", "ns/term", "total_eV");
  for (int n : {2, 4, 5, 8}) {
    zel::ReadyModel const ideal = rock_salt(n);
    int const rg = converged_factor(ideal);
    struct Case {
      char const* name;
      zel::ReadyModel ready;
    } const cases[] = {{"ideal", ideal}, {"jitter", jittered(ideal)}};
    for (Case const& c : cases) {
      zel::EwaldEnergyWithCounts run;
      double best = 1e300;
      for (int repeat = 0; repeat < (n < 8 ? 3 : 1); ++repeat) {
        double const s = seconds_of([&] { run = zel::evaluate_ready_energy_with_counts(c.ready, rg, 8.0L); });
        best = s < best ? s : best;
      }
      double const recip_terms = static_cast<double>(run.reciprocal_vectors) * static_cast<double>(run.result.n_site);
      double const terms = static_cast<double>(run.real_terms) + recip_terms;
      double const floor_s = static_cast<double>(run.screening_calls) * erfcl_s +
                             static_cast<double>(run.phase_calls) * sincosl_s;
      std::printf("%-6s %6llu %3d %6llu %6llu %10llu %10.0f %9llu %9llu %9.4f %9.4f %8.2f %20.12Lf\n", c.name,
                  static_cast<unsigned long long>(run.result.n_site), rg,
                  static_cast<unsigned long long>(run.image_cells),
                  static_cast<unsigned long long>(run.reciprocal_vectors),
                  static_cast<unsigned long long>(run.real_terms), recip_terms,
                  static_cast<unsigned long long>(run.screening_calls),
                  static_cast<unsigned long long>(run.phase_calls), best, floor_s, best / terms * 1e9,
                  run.result.total);
      std::fflush(stdout);
    }
  }
  return 0;
}
