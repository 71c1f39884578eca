// Vacancies on charged sites: every pricing of a ready model keeps a vacancy's
// site, label and charge, so no energy of such a model is that of the cell
// asked for. Every function that prices a ready model refuses it alike.
#pragma once

#include "core/model/records.hpp"

namespace zel {

// Fails on the first recipe of nonzero charge with a positive "vac" count:
// "<caller>: recipe 'O' has a vacancy count of 1 on sites of charge -2: ...".
// A count of 0 or less places no vacancy and passes.
void require_vacancies_without_charge(ReadyModel const& ready, char const* caller);

}  // namespace zel
