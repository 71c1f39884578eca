// Builds an error message from pieces and throws it as a runtime error.
#pragma once

#include <stdexcept>
#include <string>

#include "core/model/number_text.hpp"

namespace zel {

template <typename... Pieces>
[[noreturn]] void fail(Pieces const&... pieces) {
  std::ostringstream message = classic_stream();
  (message << ... << pieces);
  throw std::runtime_error(message.str());
}

}  // namespace zel
