#include "core/model/charge_check.hpp"

#include <sstream>

namespace zel {

std::string not_finite_charge_message(long double charge) {
  std::ostringstream message;
  message << "Charge is not a finite number: " << charge;
  return message.str();
}

}  // namespace zel
