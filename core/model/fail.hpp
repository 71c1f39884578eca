// Builds an error message from pieces and throws it as a runtime error.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace zel {

template <typename... Pieces>
[[noreturn]] void fail(Pieces const&... pieces) {
  std::ostringstream message;
  (message << ... << pieces);
  throw std::runtime_error(message.str());
}

}  // namespace zel
