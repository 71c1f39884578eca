/*
 * Formats the refusal of a NaN or infinite charge through classic_stream.
 */
#include "core/model/charge_check.hpp"

#include <sstream>

#include "core/model/number_text.hpp"

namespace zel {

std::string not_finite_charge_message(long double charge) {
  std::ostringstream message = classic_stream();
  message << "Charge is not a finite number: " << charge;
  return message.str();
}

}  // namespace zel
