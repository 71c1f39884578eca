// How the module's dictionaries are read and written: the three ways of
// looking up a key, the value conversions, and small shared writers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

namespace zel::bindings {

namespace py = pybind11;

// Dictionary and list conversions: a dict (list) is taken as is, any other
// value goes through Python's dict() (list()), whose errors pass through.
py::dict as_dict(py::handle value);
py::list as_list(py::handle value);

// Plain lookup: indexes the dictionary, so an absent key raises KeyError.
py::object lookup_key(py::dict const& d, char const* key);
py::dict lookup_dict(py::dict const& d, char const* key);
py::list lookup_list(py::dict const& d, char const* key);

// Required keys: "Missing required key: <key>" when absent, then the cast.
std::string require_string_key(py::dict const& d, char const* key);
long double require_long_double_key(py::dict const& d, char const* key);
int require_int_key(py::dict const& d, char const* key);

// Optional key: an absent key leaves `field` alone; a present one (None
// included) is cast to the field's type. Returns whether the key was present.
template <typename T>
bool read_optional_key(py::dict const& d, char const* key, T& field) {
  if (!d.contains(key)) return false;
  field = d[key].template cast<T>();
  return true;
}

// Exactly three numbers from any Python sequence.
std::array<long double, 3> read_vec3_sequence(py::handle value);

// Writers. Reals become the nearest double; texts are decoded as UTF-8.
py::list vec3_to_list(std::array<long double, 3> const& v);

template <typename T>
py::list to_list(std::vector<T> const& values) {
  py::list out;
  for (T const& value : values) out.append(py::cast(value));
  return out;
}

}  // namespace zel::bindings
