/*
 * Reads and writes numbers in fixed classic conventions, whatever the process locale is. Parsing
 * goes through the C library's *_l functions with a "C" locale made once. Formatting goes through
 * a string stream imbued with std::locale::classic(). The parse functions copy the exception types
 * and the idx output of std::stold and std::stoi, so callers can use them in place of those.
 */
#include "core/model/number_text.hpp"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <stdexcept>

#include <locale.h>

namespace zel {
namespace {

// The "C" locale of the C library, made once and never changed; the
// conversions below take it explicitly instead of the process-wide locale.
locale_t c_locale() {
  // The static is made once on first use and kept for the whole run, so every call shares one
  // locale object.
  static locale_t const locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  assert(locale != static_cast<locale_t>(nullptr));  // the C library always has its "C" locale
  return locale;
}

}  // namespace

long double parse_long_double(std::string const& text, std::size_t* idx) {
  char const* const begin = text.c_str();
  char* end = nullptr;
  // errno is cleared so that an earlier ERANGE cannot be taken for this call's. It is then
  // restored so that callers see errno unchanged.
  int const saved_errno = errno;
  errno = 0;
  long double const value = strtold_l(begin, &end, c_locale());
  bool const out_of_range = errno == ERANGE;
  errno = saved_errno;
  // No characters were taken, as for "" or "abc".
  if (end == begin) throw std::invalid_argument("stold");
  if (out_of_range) throw std::out_of_range("stold");
  if (idx != nullptr) *idx = static_cast<std::size_t>(end - begin);
  return value;
}

int parse_int(std::string const& text, std::size_t* idx) {
  char const* const begin = text.c_str();
  char* end = nullptr;
  int const saved_errno = errno;
  errno = 0;
  long const value = strtol_l(begin, &end, 10, c_locale());
  // long may be wider than int, so text such as "3000000000" can parse without ERANGE and is
  // refused here.
  bool const out_of_range = errno == ERANGE || value < INT_MIN || value > INT_MAX;
  errno = saved_errno;
  if (end == begin) throw std::invalid_argument("stoi");
  if (out_of_range) throw std::out_of_range("stoi");
  if (idx != nullptr) *idx = static_cast<std::size_t>(end - begin);
  return static_cast<int>(value);
}

std::string format_fixed(long double value, int decimals) {
  std::ostringstream text = classic_stream();
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

std::ostringstream classic_stream() {
  std::ostringstream stream;
  // The stream is imbued before anything is written, so that every number uses the classic form.
  stream.imbue(std::locale::classic());
  return stream;
}

}  // namespace zel
