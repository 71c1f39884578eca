// Dictionary form of the ready model handed from guide to solve.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/dict_conventions.hpp"
#include "core/model/records.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Which keys a recipe dictionary may use: the ready dictionary also accepts
// `from_kind` (wins over `from`) and `kind` for a modification without `to`.
enum class RecipeKeys { from_and_to_only, with_alternatives };

zel::ReadyRecipe read_ready_recipe_dict(py::dict const& d, RecipeKeys keys, KeyPath const& at);

// Starts from the record's defaults and overwrites what it reads; stops at
// the first failing key.
zel::ReadyModel read_ready_dict(py::dict const& d, KeyPath const& at);

// read_ready_dict, then refuses (RuntimeError naming the key path) what the
// Ewald sum cannot price: an expansion factor below 1, no atoms, a lattice
// number, chop level or coordinate that is not finite, or two atoms on one
// site of the periodic cell (closer than 1e-6 angstrom). For the functions
// that price.
zel::ReadyModel read_priceable_ready_dict(py::dict const& d, KeyPath const& at);

// The same refusals for a structure read from `at` whose site positions are
// taken as fractional coordinates (as the add-sites Monte Carlo takes them):
// a lattice number or coordinate that is not finite, or two sites on one
// place. No sites is allowed.
void check_fractional_structure_can_be_priced(zel::StructureModel const& structure, KeyPath const& at);

// All eight keys always, recipes written with `from` and `to`.
py::dict ready_to_dict(zel::ReadyModel const& ready);

}  // namespace zel::bindings
