#include "core/guide/guide.hpp"

#include "core/model/fail.hpp"

namespace zel {

GuideResult guide(GuideInput const& /*input*/) { fail("guide is not available yet"); }

}  // namespace zel
