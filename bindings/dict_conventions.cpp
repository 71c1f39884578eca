#include "bindings/dict_conventions.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "bindings/solve_options.hpp"
#include "core/model/charge_check.hpp"
#include "core/model/number_text.hpp"

namespace zel::bindings {

namespace {

// Python errors whose one argument is their message (a KeyError's is its key),
// so a copy with the place appended is the same error, better located.
bool is_located_python_error(PyObject* type) {
  return type == PyExc_KeyError || type == PyExc_TypeError || type == PyExc_ValueError || type == PyExc_IndexError ||
         type == PyExc_RuntimeError;
}

[[noreturn]] void raise_python_error_at(py::error_already_set const& error, std::string const& place) {
  PyObject* const type = error.type().ptr();
  if (!is_located_python_error(type)) throw error;
  py::object const value = error.value();
  py::tuple const args = value.attr("args");
  std::string const text =
      type == PyExc_KeyError && args.size() == 1 ? std::string(py::str(args[0])) : std::string(py::str(value));
  PyErr_SetObject(type, py::str(text + place).ptr());
  throw py::error_already_set();
}

py::object require_key(py::dict const& d, char const* key, KeyPath const& at) {
  if (!d.contains(key)) fail_at(at.key(key), std::string("Missing required key: ") + key);
  return d[key];
}

template <typename T>
T require_key_as(py::dict const& d, char const* key, KeyPath const& at) {
  py::object const value = require_key(d, key, at);
  return cast_at<T>(value, at.key(key));
}

// A Python error that asks the program to stop rather than describing the
// value: Ctrl-C's KeyboardInterrupt, sys.exit()'s SystemExit.
bool exit_request_pending() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
}

// Where the binding library clears the error of a failed protocol call, the
// conversions below do too, but an exit request is raised instead.
void clear_conversion_error() {
  if (PyErr_Occurred() == nullptr) return;
  if (exit_request_pending()) throw py::error_already_set();
  PyErr_Clear();
}

py::object steal_or_null(PyObject* result) { return py::reinterpret_steal<py::object>(result); }

// Stands for a list of numbers in the cast error of a sequence read whole.
struct NumberSequence {};

// What a conversion to T accepts, as the cast error states it.
template <typename T>
std::string expected_value() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a bool, None or a number";
  } else if constexpr (std::is_same_v<T, long double>) {
    return "a number (float, int, or anything float() converts)";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a str (encodable as UTF-8), bytes or bytearray";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "a list or other sequence whose items are all str (a single str is not one)";
  } else if constexpr (std::is_same_v<T, NumberSequence>) {
    return "a list or other sequence of numbers (bytes and bytearray are not one)";
  } else {
    static_assert(std::is_integral_v<T>, "no description for this type");
    return "an int from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
  }
}

// The binding library's cast error, naming both the value's type and what
// was expected: "Unable to cast Python instance of type <class 'float'> to an
// int from -2147483648 to 2147483647".
template <typename T>
[[noreturn]] void refuse(py::handle value) {
  std::string const type = py::str(py::type::handle_of(value)).cast<std::string>();
  throw py::cast_error("Unable to cast Python instance of type " + type + " to " + expected_value<T>());
}

// The library's load of a real: the float protocol, and when that fails on a
// number, one more try through float().
bool load_real(PyObject* src, bool convert, double& out) {
  if (src == nullptr) return false;
  if (!convert && PyFloat_Check(src) == 0 && PyLong_Check(src) == 0) return false;
  double const value = PyFloat_AsDouble(src);
  if (PyErr_Occurred() == nullptr) {
    out = value;
    return true;
  }
  clear_conversion_error();
  if (!convert || PyNumber_Check(src) == 0) return false;
  py::object const converted = steal_or_null(PyNumber_Float(src));
  clear_conversion_error();
  return load_real(converted.ptr(), false, out);
}

// PyLong_AsLong or PyLong_AsUnsignedLong, by the width the library reads T at.
template <typename Wide>
Wide long_value(PyObject* src) {
  if constexpr (std::is_signed_v<Wide>) {
    return PyLong_AsLong(src);
  } else {
    return PyLong_AsUnsignedLong(src);
  }
}

// The library's integer load: never from a float; the integer protocol, the
// range of T, and when the protocol fails on a number, one more try through
// int().
template <typename T>
bool load_integer(PyObject* src, bool convert, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, long, unsigned long>;
  if (src == nullptr || PyFloat_Check(src) != 0) return false;
  if (!convert && PyLong_Check(src) == 0 && PyIndex_Check(src) == 0) return false;
  Wide const value = long_value<Wide>(src);
  bool const failed = PyErr_Occurred() != nullptr;
  if (!failed && static_cast<Wide>(static_cast<T>(value)) == value) {
    out = static_cast<T>(value);
    return true;
  }
  clear_conversion_error();
  if (!failed || !convert || PyNumber_Check(src) == 0) return false;
  py::object const converted = steal_or_null(PyNumber_Long(src));
  clear_conversion_error();
  return load_integer(converted.ptr(), false, out);
}

// The library's flag load: True, False, None, or the value's truth slot.
bool load_flag(PyObject* src, bool& out) {
  if (src == Py_True || src == Py_False || src == Py_None) {
    out = src == Py_True;
    return true;
  }
  PyNumberMethods const* const number = Py_TYPE(src)->tp_as_number;
  int const truth = number != nullptr && number->nb_bool != nullptr ? number->nb_bool(src) : -1;
  if (truth == 0 || truth == 1) {
    out = truth == 1;
    return true;
  }
  clear_conversion_error();
  return false;
}

template <typename T>
T cast_integer(py::handle value) {
  T out{};
  if (!load_integer(value.ptr(), true, out)) refuse<T>(value);
  return out;
}

}  // namespace

long double cast_real(py::handle value) {
  double out = 0.0;
  if (!load_real(value.ptr(), true, out)) refuse<long double>(value);
  return out;
}

bool cast_flag(py::handle value) {
  bool out = false;
  if (!load_flag(value.ptr(), out)) refuse<bool>(value);
  return out;
}

int cast_int(py::handle value) { return cast_integer<int>(value); }

long cast_long(py::handle value) { return cast_integer<long>(value); }

unsigned int cast_unsigned(py::handle value) { return cast_integer<unsigned int>(value); }

unsigned long cast_unsigned_long(py::handle value) { return cast_integer<unsigned long>(value); }

void refuse_text(py::handle value) { refuse<std::string>(value); }

void refuse_text_list(py::handle value) { refuse<std::vector<std::string>>(value); }

zel::CancelPoll make_reader_poll() { return make_python_poll("reading cancelled"); }

py::tuple list_items(py::handle value, KeyPath const& at) {
  py::list const list = as_list(value, at);
  return py::reinterpret_steal<py::tuple>(at_place(at, [&] {
    PyObject* const items = PyList_AsTuple(list.ptr());
    if (items == nullptr) throw py::error_already_set();
    return items;
  }));
}

std::string KeyPath::text() const {
  std::vector<KeyPath const*> chain;
  for (KeyPath const* p = this; p != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto p = chain.rbegin(); p != chain.rend(); ++p) {
    if ((*p)->parent_ == nullptr && (*p)->key_ == nullptr) continue;  // the unnamed root
    if ((*p)->key_ == nullptr) {
      out += "[" + std::to_string((*p)->index_) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += (*p)->key_;
    }
  }
  return out;
}

void rethrow_at(KeyPath const& at) {
  std::string const path = at.text();
  if (path.empty()) throw;  // the unnamed root itself: nothing to add
  std::string const place = " (at " + path + ")";
  try {
    throw;
  } catch (py::error_already_set const& error) {
    raise_python_error_at(error, place);
  } catch (py::builtin_exception const& error) {  // the cast error, TypeError of a sequence view
    error.set_error();
    raise_python_error_at(py::error_already_set(), place);
  } catch (std::runtime_error const& error) {
    if (typeid(error) != typeid(std::runtime_error)) throw;
    throw std::runtime_error(error.what() + place);
  }
}

void fail_at(KeyPath const& at, std::string const& message) {
  throw std::runtime_error(message + " (at " + at.text() + ")");
}

py::dict as_dict(py::handle value) { return py::dict(py::reinterpret_borrow<py::object>(value)); }

py::list as_list(py::handle value) { return py::list(py::reinterpret_borrow<py::object>(value)); }

py::object lookup_key(py::dict const& d, char const* key) { return d[key]; }

py::dict as_dict(py::handle value, KeyPath const& at) {
  return at_place(at, [&] { return as_dict(value); });
}

py::list as_list(py::handle value, KeyPath const& at) {
  return at_place(at, [&] { return as_list(value); });
}

py::object lookup_key(py::dict const& d, char const* key, KeyPath const& at) {
  return at_place(at.key(key), [&] { return lookup_key(d, key); });
}

py::dict lookup_dict(py::dict const& d, char const* key, KeyPath const& at) {
  return as_dict(lookup_key(d, key, at), at.key(key));
}

py::list lookup_list(py::dict const& d, char const* key, KeyPath const& at) {
  return as_list(lookup_key(d, key, at), at.key(key));
}

std::string require_string_key(py::dict const& d, char const* key, KeyPath const& at) {
  return require_key_as<std::string>(d, key, at);
}

long double require_long_double_key(py::dict const& d, char const* key, KeyPath const& at) {
  return require_key_as<long double>(d, key, at);
}

int require_int_key(py::dict const& d, char const* key, KeyPath const& at) { return require_key_as<int>(d, key, at); }

void check_charge(long double charge, KeyPath const& at) {
  if (!std::isfinite(charge)) fail_at(at, zel::not_finite_charge_message(charge));
}

long double require_charge_key(py::dict const& d, char const* key, KeyPath const& at) {
  long double const charge = require_long_double_key(d, key, at);
  check_charge(charge, at.key(key));
  return charge;
}

void check_finite(long double value, char const* what, KeyPath const& at) {
  if (std::isfinite(value)) return;
  std::ostringstream message = zel::classic_stream();
  message << what << " is not a finite number: " << value;
  fail_at(at, message.str());
}

long double require_finite_key(py::dict const& d, char const* key, char const* what, KeyPath const& at) {
  long double const value = require_long_double_key(d, key, at);
  check_finite(value, what, at.key(key));
  return value;
}

bool read_optional_finite_key(py::dict const& d, char const* key, long double& field, char const* what,
                              KeyPath const& at) {
  if (!read_optional_key(d, key, field, at)) return false;
  check_finite(field, what, at.key(key));
  return true;
}

void check_chop_level(long double chop_level, KeyPath const& at) { check_finite(chop_level, "Chop level", at); }

bool read_optional_chop_level_key(py::dict const& d, long double& field, KeyPath const& at) {
  return read_optional_finite_key(d, "chop_level", field, "Chop level", at);
}

bool read_optional_charge_key(py::dict const& d, char const* key, long double& field, KeyPath const& at) {
  if (!read_optional_key(d, key, field, at)) return false;
  check_charge(field, at.key(key));
  return true;
}

py::sequence as_number_sequence(py::handle value, KeyPath const& at) {
  return at_place(at, [&] {
    // Bytes are a sequence of small integers, but never numbers meant as such.
    if (PyBytes_Check(value.ptr()) != 0 || PyByteArray_Check(value.ptr()) != 0) refuse<NumberSequence>(value);
    return py::sequence(py::reinterpret_borrow<py::object>(value));
  });
}

py::sequence read_sized_sequence(py::handle value, std::size_t n, KeyPath const& at, char const* wrong_size) {
  py::sequence const seq = as_number_sequence(value, at);
  if (at_place(at, [&] { return seq.size(); }) != n) fail_at(at, wrong_size);
  return seq;
}

std::array<long double, 3> read_vec3_sequence(py::handle value, KeyPath const& at) {
  py::sequence const seq = read_sized_sequence(value, 3, at, "Expected length-3 sequence");
  std::array<long double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = at_place(at.item(i), [&] { return cast_value<long double>(seq[i]); });
  }
  return out;
}

py::list vec3_to_list(std::array<long double, 3> const& v) {
  py::list out;
  for (long double x : v) out.append(py::float_(static_cast<double>(x)));
  return out;
}

}  // namespace zel::bindings
