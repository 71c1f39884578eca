// What separates the tokens of a text line, for every reader and writer of
// the text formats: the classic-locale whitespace set, fixed so that the
// host's locale plays no part.
#pragma once

namespace zel {

// The characters that separate tokens: space, \t, \n, \v, \f, \r.
inline constexpr char kTokenSpaces[] = " \t\n\v\f\r";

constexpr bool is_token_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace zel
