#include "core/model/memory_limit.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "core/model/records.hpp"

namespace zel {
namespace {

TEST(MemoryLimit, RefusesBeyondPhysicalMemoryWithTheInputNamed) {
  long double const physical = physical_memory_bytes();
  ASSERT_GT(physical, 0.0L);
  EXPECT_NO_THROW(require_memory(physical, "as much as the machine has"));
  try {
    require_memory(physical * 2.0L, "random_pickup=7");
    ADD_FAILURE() << "not refused";
  } catch (std::bad_alloc const& e) {  // what allocation failures already meet
    std::string const message = e.what();
    EXPECT_EQ(message.rfind("random_pickup=7: needs about ", 0), 0u) << message;
    EXPECT_NE(message.find("bytes of physical memory"), std::string::npos) << message;
  }
}

TEST(MemoryLimit, TextsCountTheirHeapOnlyBeyondTheInlineCapacity) {
  EXPECT_EQ(text_list_bytes(10.0L, 15), 10.0L * sizeof(std::string));
  EXPECT_EQ(text_list_bytes(10.0L, 16), 10.0L * (sizeof(std::string) + 17));
  EXPECT_EQ(site_list_bytes(3.0L, 15), 3.0L * sizeof(Site));
  EXPECT_EQ(site_list_bytes(3.0L, 100), 3.0L * (sizeof(Site) + 101));
}

}  // namespace
}  // namespace zel
