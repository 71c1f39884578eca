// Times one full Ewald evaluation of rock-salt supercells at their converged
// image factor.
#include <chrono>
#include <cstdio>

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

}  // namespace

int main() {
  // Rate: admitted real-space terms plus charge-vector phases, per second.
  std::printf("%6s %4s %12s %12s %12s %10s %10s %20s\n", "sites", "rg", "image_cells", "recip_vecs", "real_terms",
              "seconds", "Mterms/s", "total_eV");
  for (int n : {2, 4, 5}) {
    zel::ReadyModel const ready = rock_salt(n);
    int const rg = converged_factor(ready);
    auto const start = std::chrono::steady_clock::now();
    zel::EwaldEnergyWithCounts const run = zel::evaluate_ready_energy_with_counts(ready, rg, 8.0L);
    std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - start;
    double const terms = static_cast<double>(run.real_terms) +
                         static_cast<double>(run.reciprocal_vectors) * static_cast<double>(run.result.n_site);
    std::printf("%6llu %4d %12llu %12llu %12llu %10.4f %10.2f %20.12Lf\n",
                static_cast<unsigned long long>(run.result.n_site), rg,
                static_cast<unsigned long long>(run.image_cells),
                static_cast<unsigned long long>(run.reciprocal_vectors),
                static_cast<unsigned long long>(run.real_terms), elapsed.count(), terms / elapsed.count() / 1e6,
                run.result.total);
  }
  return 0;
}
