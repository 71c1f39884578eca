// Labels a writer puts into its text (kinds, recipe kinds, a title): what
// the text's layout can carry so that it reads back as written.
#pragma once

#include <string>

#include "core/model/fail.hpp"

namespace zel::guide_steps {

// A token is one item of a line split at blanks (a kind): not empty, and
// holding no token space (blank, tab, line break, \v, \f) and no NUL. A line
// stands on its own line (a title): it holds no line break and no NUL.
enum class LabelShape { token, line };

bool is_writable_label(std::string const& label, LabelShape shape);

// Where a label goes, for the message.
struct LabelPlace {
  char const* writer;  // "write_poscar_text"
  char const* role;    // "kind"
  char const* line;    // "a POSCAR species line"
};

// "<writer>: <owner> has the <role> '<label>', which <line> cannot hold (it
// is empty or holds a blank, a line break or a NUL)", the label's control
// characters written as escapes (\n, \0, ...).
[[noreturn]] void refuse_label(std::string const& label, LabelShape shape, LabelPlace const& place,
                               std::string const& owner);

// Refuses a label its place cannot carry; `owner` is written from pieces
// ("atom ", 3) only when it is refused.
template <typename... Owner>
void require_writable_label(std::string const& label, LabelShape shape, LabelPlace const& place,
                            Owner const&... owner) {
  if (is_writable_label(label, shape)) return;
  std::ostringstream text = classic_stream();
  (text << ... << owner);
  refuse_label(label, shape, place, text.str());
}

}  // namespace zel::guide_steps
