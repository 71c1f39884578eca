// How the module's dictionaries are read and written: the three ways of
// looking up a key, the value conversions, and small shared writers.
//
// Every reader of an input dictionary is handed the KeyPath of the value it
// reads, and every lookup and conversion below takes one, so an error about a
// value names where the value was, e.g. "Missing required key: count (at
// ready.recipes[1].modifications[0].count)". The exception class and today's
// text stay; only " (at <path>)" is appended.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/sequence_snapshot.hpp"
#include "core/model/cancel_poll.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Where a value sits among a function's arguments: the argument's name, then
// keys and list positions, written like ready.recipes[1].modifications[0].count.
// The dictionary of guide, solve and run (taken by position, so unnamed) is
// the empty root: its paths start at its own keys. A path refers to its
// parent, so make children as call arguments or from a path that outlives them.
class KeyPath {
 public:
  KeyPath() = default;
  explicit KeyPath(char const* argument) : key_(argument) {}

  KeyPath key(char const* name) const { return KeyPath(this, name, 0); }
  KeyPath item(std::size_t index) const { return KeyPath(this, nullptr, index); }

  // Built only when an error names it.
  std::string text() const;

 private:
  KeyPath(KeyPath const* parent, char const* key, std::size_t index) : parent_(parent), key_(key), index_(index) {}

  KeyPath const* parent_ = nullptr;
  char const* key_ = nullptr;  // null: a list position
  std::size_t index_ = 0;
};

// To be called inside a catch block: throws the exception being handled again,
// its message ending in " (at <path>)". Python's KeyError, TypeError,
// ValueError, IndexError and RuntimeError keep their class (a KeyError's
// message is its key); other exceptions pass unchanged.
[[noreturn]] void rethrow_at(KeyPath const& at);

// A fault of the value at `at`, as a RuntimeError: "<message> (at <path>)".
[[noreturn]] void fail_at(KeyPath const& at, std::string const& message);

// Runs `step`, one lookup or conversion of the value at `at`, so that its
// error names that place.
template <typename Step>
decltype(auto) at_place(KeyPath const& at, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (...) {
    rethrow_at(at);
  }
}

// Numbers and flags converted as the binding library's cast with implicit
// conversion does (same results, same cast error), except that a
// KeyboardInterrupt or SystemExit raised by the value's own __float__,
// __index__, __int__ or __bool__ reaches the caller unchanged: the library
// clears it and reports the value as unconvertible.
long double cast_real(py::handle value);
bool cast_flag(py::handle value);
int cast_int(py::handle value);
long cast_long(py::handle value);
unsigned int cast_unsigned(py::handle value);
unsigned long cast_unsigned_long(py::handle value);

// Texts and lists of texts by the library's cast, which swallows no error of
// the value's own code (an iterable's errors pass); its cast error is
// replaced by one that names what was expected.
[[noreturn]] void refuse_text(py::handle value);
[[noreturn]] void refuse_text_list(py::handle value);

template <typename T>
T cast_text(py::handle value) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>,
                "no conversion for this type");
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      return value.cast<T>();
    } else {
      // From a snapshot of a list's items, so that its __len__ sizes nothing.
      return value.cast<SequenceSnapshot<std::string>>().values;
    }
  } catch (py::cast_error const&) {
    if constexpr (std::is_same_v<T, std::string>) {
      refuse_text(value);
    } else {
      refuse_text_list(value);
    }
  }
}

// Any value conversion.
template <typename T>
T cast_value(py::handle value) {
  if constexpr (std::is_same_v<T, bool>) {
    return cast_flag(value);
  } else if constexpr (std::is_same_v<T, long double>) {
    return cast_real(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == sizeof(int)) {
    return cast_int(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == sizeof(long)) {
    return cast_long(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned int)) {
    return cast_unsigned(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long)) {
    return cast_unsigned_long(value);
  } else {
    static_assert(!std::is_arithmetic_v<T>, "no conversion for this number type");
    return cast_text<T>(value);
  }
}

// The value conversion, its error naming `at`.
template <typename T>
T cast_at(py::handle value, KeyPath const& at) {
  return at_place(at, [&] { return cast_value<T>(value); });
}

// Dictionary and list conversions: a dict (list) is taken as is, any other
// value goes through Python's dict() (list()), whose errors pass through.
py::dict as_dict(py::handle value, KeyPath const& at);
py::list as_list(py::handle value, KeyPath const& at);

// The same for dictionaries the module exchanges with itself (MPI requests),
// where no user wrote a key.
py::dict as_dict(py::handle value);
py::list as_list(py::handle value);
py::object lookup_key(py::dict const& d, char const* key);

// Plain lookup: indexes the dictionary `d` (found at `at`), so an absent key
// raises KeyError.
py::object lookup_key(py::dict const& d, char const* key, KeyPath const& at);
py::dict lookup_dict(py::dict const& d, char const* key, KeyPath const& at);
py::list lookup_list(py::dict const& d, char const* key, KeyPath const& at);

// Required keys: "Missing required key: <key>" when absent, then the cast.
std::string require_string_key(py::dict const& d, char const* key, KeyPath const& at);
long double require_long_double_key(py::dict const& d, char const* key, KeyPath const& at);
int require_int_key(py::dict const& d, char const* key, KeyPath const& at);

// A charge: a required extended-precision key that must also be finite, since
// one NaN or infinite charge makes every energy NaN.
long double require_charge_key(py::dict const& d, char const* key, KeyPath const& at);

// Refuses a NaN or infinite charge read from `at`.
void check_charge(long double charge, KeyPath const& at);

// Optional key: an absent key leaves `field` alone; a present one (None
// included) is cast to the field's type. Returns whether the key was present.
template <typename T>
bool read_optional_key(py::dict const& d, char const* key, T& field, KeyPath const& at) {
  if (!d.contains(key)) return false;
  KeyPath const value_at = at.key(key);
  field = cast_at<T>(d[key], value_at);
  return true;
}

// An optional charge, refused when NaN or infinite.
bool read_optional_charge_key(py::dict const& d, char const* key, long double& field, KeyPath const& at);

// Refuses a NaN or infinite `value` read from `at`: "<what> is not a finite
// number: <value> (at <at>)".
void check_finite(long double value, char const* what, KeyPath const& at);

// The same for each number of a row, naming its item: "<at>[i]".
template <std::size_t N>
void check_finite_row(std::array<long double, N> const& row, char const* what, KeyPath const& at) {
  for (std::size_t i = 0; i < N; ++i) check_finite(row[i], what, at.item(i));
}

// A required or optional real key refused when NaN or infinite.
long double require_finite_key(py::dict const& d, char const* key, char const* what, KeyPath const& at);
bool read_optional_finite_key(py::dict const& d, char const* key, long double& field, char const* what,
                              KeyPath const& at);

// A chop level given as an argument or an optional key, refused when NaN or
// infinite: a NaN admits no distance, an infinite one every distance.
void check_chop_level(long double chop_level, KeyPath const& at);
bool read_optional_chop_level_key(py::dict const& d, long double& field, KeyPath const& at);

// The items of a value made a list (as_list), held in a tuple of their own.
// Reading an item may run Python code (a number's __float__, a mapping's
// keys()) that clears or grows the list; the snapshot, and every item in it,
// stays as it was, so walk this rather than the list.
py::tuple list_items(py::handle value, KeyPath const& at);

// Asks for a pending Python signal before the first item and then every
// tenth of a second of reading, so that Ctrl-C ends the reading of a list
// of millions of items.
zel::CancelPoll make_reader_poll();

// A value made a list, each item made a dict and read by `read(item, item_at)`.
// Sized from the snapshot, never from the list's own __len__.
template <typename Read>
auto read_dict_items(py::handle value, KeyPath const& at, Read read) {
  py::tuple const items = list_items(value, at);
  std::vector<decltype(read(py::dict(), at))> records;
  records.reserve(items.size());
  zel::CancelPoll poll = make_reader_poll();
  std::size_t index = 0;
  for (py::handle item : items) {
    poll.check();
    KeyPath const item_at = at.item(index++);
    records.push_back(read(as_dict(item, item_at), item_at));
  }
  return records;
}

// A value viewed as a Python sequence of numbers: not a sequence, the binding
// library's TypeError; bytes or bytearray, the cast error naming its type.
py::sequence as_number_sequence(py::handle value, KeyPath const& at);

// A Python sequence of exactly `n` numbers (as_number_sequence); not a sequence: the binding
// library's TypeError; another length: RuntimeError `wrong_size`.
py::sequence read_sized_sequence(py::handle value, std::size_t n, KeyPath const& at, char const* wrong_size);

// Exactly three numbers from any Python sequence.
std::array<long double, 3> read_vec3_sequence(py::handle value, KeyPath const& at);

// Writers. Reals become the nearest double; texts are decoded as UTF-8.
py::list vec3_to_list(std::array<long double, 3> const& v);

template <typename T>
py::list to_list(std::vector<T> const& values) {
  py::list out;
  for (T const& value : values) out.append(py::cast(value));
  return out;
}

}  // namespace zel::bindings
