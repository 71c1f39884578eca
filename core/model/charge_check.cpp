#include "core/model/charge_check.hpp"

#include <cmath>
#include <sstream>

#include "core/model/fail.hpp"
#include "core/model/number_text.hpp"

namespace zel {

std::string not_finite_charge_message(long double charge) {
  std::ostringstream message = classic_stream();
  message << "Charge is not a finite number: " << charge;
  return message.str();
}

void check_file_charge(long double charge, std::string const& path, std::size_t line) {
  if (!std::isfinite(charge)) fail(not_finite_charge_message(charge), " (in ", path, ", line ", line, ")");
}

}  // namespace zel
