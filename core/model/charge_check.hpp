// Charges that are not numbers: one NaN or infinite charge makes every Ewald
// energy NaN, so every reader of charges refuses it where it is read (the
// text readers take no such number at all).
#pragma once

#include <string>

namespace zel {

// "Charge is not a finite number: <value>"; the reader adds where it was.
std::string not_finite_charge_message(long double charge);

}  // namespace zel
