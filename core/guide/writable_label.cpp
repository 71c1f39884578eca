/*
 * Decides whether a kind or a title can go into a writer's text and read back as written, and
 * builds the refusal message when it cannot. A token must be non-empty and free of token spaces
 * and NUL. A line need only lack line breaks and NUL. The message shows the label with its control
 * characters escaped.
 */
#include "core/guide/writable_label.hpp"

#include "core/model/token_space.hpp"

namespace zel::guide_steps {

namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// The label with its control characters escaped, so that the message shows
// what is wrong with it on one line.
std::string shown_label(std::string const& label) {
  std::string shown;
  // Only these six characters are escaped. Any other byte, other control characters among them, is
  // copied as it is.
  for (char const c : label) {
    switch (c) {
      case '\0':
        shown += "\\0";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\v':
        shown += "\\v";
        break;
      case '\f':
        shown += "\\f";
        break;
      case '\r':
        shown += "\\r";
        break;
      default:
        shown += c;
    }
  }
  return shown;
}

}  // namespace

bool is_writable_label(std::string const& label, LabelShape shape) {
  if (shape == LabelShape::token && label.empty()) return false;
  for (char const c : label) {
    if (c == '\0') return false;
    // A token refuses every token space, line breaks included. A line refuses only \n and \r, so
    // it may hold blanks and tabs.
    if (shape == LabelShape::token ? is_token_space(c) : is_line_break(c)) return false;
  }
  return true;
}

void refuse_label(std::string const& label, LabelShape shape, LabelPlace const& place, std::string const& owner) {
  fail(place.writer, ": ", owner, " has the ", place.role, " '", shown_label(label), "', which ", place.line,
       " cannot hold (",
       shape == LabelShape::token ? "it is empty or holds a blank, a line break or a NUL"
                                  : "it holds a line break or a NUL",
       ")");
}

}  // namespace zel::guide_steps
