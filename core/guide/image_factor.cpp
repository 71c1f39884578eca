#include "core/guide/image_factor.hpp"

#include <cmath>
#include <cstdint>

#include "core/model/cancel_poll.hpp"
#include "core/model/fail.hpp"

namespace zel::guide_steps {

namespace {

// The same site count on every line: the expansion times the atom count.
unsigned long log_site_count(ReadyModel const& ready) {
  auto const& e = ready.supercell_expansion;
  std::int64_t const n = static_cast<std::int64_t>(e[0]) * e[1] * e[2] * static_cast<std::int64_t>(ready.atoms.size());
  return static_cast<unsigned long>(n);
}

}  // namespace

RgFindFactorResult optimize_rg_find_factor(ReadyModel const& ready, GuideOptions const& options) {
  RgFindFactorResult result;
  long double const chop = options.chop_level;
  unsigned long const n_site = log_site_count(ready);
  CancelPoll poll(options.cancel, "guide cancelled");
  // The search watches the factor's own shells settle: its lines and the
  // factor it chooses are those of that walk, whatever a pricing walks.
  auto evaluate = [&](int factor) {
    return evaluate_ready_energy(ready, factor, chop, poll, ImageWalk::factor_shells);
  };
  auto evaluate_logged = [&](int factor, std::string const& suffix) {
    EwaldEnergyResult energy = evaluate(factor);
    result.log.push_back(format_ewald_log_line(factor, energy.total, n_site, suffix));
    return energy;
  };

  if (options.skip_ewald_evaluation) {
    int const factor = options.fixed_rg_find_factor > 0 ? options.fixed_rg_find_factor : 1;
    result.energy.rg_find_factor = factor;
    result.log.push_back("RGFindFactor= " + std::to_string(factor) + ": total_e= skipped *write_only");
    return result;
  }
  if (options.fixed_rg_find_factor > 0) {
    result.energy = evaluate_logged(options.fixed_rg_find_factor, " *fixed");
    return result;
  }
  if (options.skip_rg_optimization) {
    result.energy = evaluate_logged(1, " *skipped");
    return result;
  }

  int previous = 1;
  long double previous_total = evaluate_logged(previous, "").total;
  for (;;) {
    poll.check_now();  // each sum costs more than the last
    if (std::isnan(previous_total)) {
      fail("optimize_rg_find_factor: the total energy at RGFindFactor= ", previous,
           " is not a number, so the search cannot settle");
    }
    long double const total = evaluate_logged(previous + 1, "").total;
    // Exact equality: the admitted terms no longer change with the factor.
    if (total == previous_total) break;
    ++previous;
    previous_total = total;
  }
  result.log[result.log.size() - 2] += " *";
  result.energy = evaluate(previous);
  return result;
}

}  // namespace zel::guide_steps
