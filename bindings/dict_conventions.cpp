#include "bindings/dict_conventions.hpp"

#include "core/model/fail.hpp"

namespace zel::bindings {

namespace {

py::object require_key(py::dict const& d, char const* key) {
  if (!d.contains(key)) zel::fail("Missing required key: ", key);
  return d[key];
}

}  // namespace

py::dict as_dict(py::handle value) { return py::dict(py::reinterpret_borrow<py::object>(value)); }

py::list as_list(py::handle value) { return py::list(py::reinterpret_borrow<py::object>(value)); }

py::object lookup_key(py::dict const& d, char const* key) { return d[key]; }

py::dict lookup_dict(py::dict const& d, char const* key) { return as_dict(d[key]); }

py::list lookup_list(py::dict const& d, char const* key) { return as_list(d[key]); }

std::string require_string_key(py::dict const& d, char const* key) {
  return require_key(d, key).cast<std::string>();
}

long double require_long_double_key(py::dict const& d, char const* key) {
  return require_key(d, key).cast<long double>();
}

int require_int_key(py::dict const& d, char const* key) { return require_key(d, key).cast<int>(); }

std::array<long double, 3> read_vec3_sequence(py::handle value) {
  // Not a sequence: the binding library's TypeError naming the type.
  py::sequence seq = py::reinterpret_borrow<py::object>(value);
  if (seq.size() != 3) zel::fail("Expected length-3 sequence");
  std::array<long double, 3> out{};
  for (size_t i = 0; i < 3; ++i) out[i] = seq[i].cast<long double>();
  return out;
}

py::list vec3_to_list(std::array<long double, 3> const& v) {
  py::list out;
  for (long double x : v) out.append(py::float_(static_cast<double>(x)));
  return out;
}

}  // namespace zel::bindings
