// Charges that are not numbers: one NaN or infinite charge makes every Ewald
// energy NaN, so every reader of charges refuses it where it is read.
#pragma once

#include <cstddef>
#include <string>

namespace zel {

// "Charge is not a finite number: <value>"; the reader adds where it was.
std::string not_finite_charge_message(long double charge);

// Refuses a NaN or infinite charge read from line `line` (counted from 1) of
// the text file `path`: "<message> (in <path>, line <line>)", the place
// the number errors of the text readers name too.
void check_file_charge(long double charge, std::string const& path, std::size_t line);

}  // namespace zel
