/*
 * Checks how the process's memory ceiling is found and enforced. The ceiling is the smallest
 * nonzero bound among physical memory, the address-space limit and the memory cgroup's limit,
 * where a zero bound counts as absent. The cgroup's limit comes from parsing its limit file's
 * text, after deriving candidate file paths from a cgroup membership listing. require_memory
 * accepts a request up to the ceiling and refuses more with a message naming the input, the size
 * and the bound.
 */
#include "core/model/memory_limit.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/model/records.hpp"

namespace zel {
namespace {

TEST(MemoryLimit, RefusesBeyondTheCeilingWithTheInputNamed) {
  MemoryCeiling const ceiling = memory_ceiling();
  ASSERT_GT(ceiling.bytes, 0.0L);
  EXPECT_LE(ceiling.bytes, physical_memory_bytes());
  // The bound is inclusive: asking for exactly the ceiling passes.
  EXPECT_NO_THROW(require_memory(ceiling.bytes, "as much as the process may have"));
  try {
    // Twice a positive ceiling always exceeds it, so this must be refused.
    require_memory(ceiling.bytes * 2.0L, "random_pickup=7");
    ADD_FAILURE() << "not refused";
  } catch (std::bad_alloc const& e) {  // what allocation failures already meet
    std::string const message = e.what();
    // rfind at position 0 checks that the message begins with the input's name.
    EXPECT_EQ(message.rfind("random_pickup=7: needs about ", 0), 0u) << message;
    EXPECT_NE(message.find(std::string(" bytes of ") + ceiling.name), std::string::npos) << message;
  }
}

// A zero argument is an absent bound; on a tie the earlier argument's name wins, and with no bound
// at all the ceiling is 0 with an empty name.
TEST(MemoryLimit, TheSmallestKnownBoundIsTheCeiling) {
  struct Case {
    long double physical, address_space, cgroup;
    long double bytes;
    char const* name;
  } const cases[] = {
      {8e9L, 0, 0, 8e9L, "physical memory"},
      {8e9L, 2e9L, 0, 2e9L, "the address-space limit"},
      {8e9L, 0, 1e9L, 1e9L, "the memory cgroup's limit"},
      {8e9L, 2e9L, 1e9L, 1e9L, "the memory cgroup's limit"},
      {8e9L, 1e9L, 2e9L, 1e9L, "the address-space limit"},
      {1e9L, 2e9L, 3e9L, 1e9L, "physical memory"},
      {1e9L, 1e9L, 1e9L, 1e9L, "physical memory"},  // a tie names the first
      {0, 2e9L, 0, 2e9L, "the address-space limit"},
      {0, 0, 0, 0, ""},
  };
  for (Case const& c : cases) {
    MemoryCeiling const got = smallest_memory_ceiling(c.physical, c.address_space, c.cgroup);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_STREQ(got.name, c.name);
  }
}

TEST(MemoryLimit, CgroupTexts) {
  struct Limit {
    char const* text;
    long double bytes;
  } const limits[] = {{"max\n", 0},
                      {"536870912\n", 536870912.0L},
                      {"9223372036854771712\n", 9223372036854771712.0L},
                      {"", 0},
                      {"12ab\n", 0},
                      {"-1\n", 0}};
  // "max", empty, non-numeric and negative texts all read as 0, the absent bound.
  for (Limit const& l : limits) EXPECT_EQ(cgroup_limit_from_text(l.text), l.bytes) << l.text;

  struct Files {
    char const* proc;
    std::vector<std::string> files;
  } const cases[] = {
      {"0::/\n", {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/unified/memory.max"}},
      {"0::/user.slice/job\n",
       {"/sys/fs/cgroup/user.slice/job/memory.max", "/sys/fs/cgroup/user.slice/memory.max", "/sys/fs/cgroup/memory.max",
        "/sys/fs/cgroup/unified/user.slice/job/memory.max", "/sys/fs/cgroup/unified/user.slice/memory.max",
        "/sys/fs/cgroup/unified/memory.max"}},
      {"4:memory:/batch/7\n3:cpu,cpuacct:/x\n",
       {"/sys/fs/cgroup/memory/batch/7/memory.limit_in_bytes", "/sys/fs/cgroup/memory/batch/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"5:cpu,memory:/\n", {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"0::/../etc\n1:name=systemd:/\n", {}},
      {"", {}},
  };
  // Unified-hierarchy lines walk from the group up to the root under both mount points; a
  // memory-controller line uses memory.limit_in_bytes; a path containing ".." yields no files.
  for (Files const& c : cases) EXPECT_EQ(cgroup_limit_files(c.proc), c.files) << c.proc;
}

TEST(MemoryLimit, AMemoryCgroupsLimitRefusesNamingIt) {
  // A job of 200 MB: the default window's entries of the shipped example
  // (about 0.4 GB with their dictionaries) are refused, naming the cgroup.
  MemoryCeiling const ceiling = smallest_memory_ceiling(8e9L, 0, cgroup_limit_from_text("209715200\n"));
  // 2e8 is below the 209715200-byte limit, so it passes.
  EXPECT_NO_THROW(require_memory(2e8L, "the entries", ceiling));
  try {
    require_memory(4.1e8L, "the entries", ceiling);
    ADD_FAILURE() << "not refused";
  } catch (MemoryLimitError const& e) {
    // The sizes print with two significant digits, so 209715200 shows as 2.1e+08.
    EXPECT_STREQ(e.what(),
                 "the entries: needs about 4.1e+08 bytes, more than the 2.1e+08 bytes of the memory cgroup's limit");
  }
}

TEST(MemoryLimit, TextsCountTheirHeapOnlyBeyondTheInlineCapacity) {
  // A 15-character text counts only its object; 16 characters add length + 1 heap bytes, here 17.
  EXPECT_EQ(text_list_bytes(10.0L, 15), 10.0L * sizeof(std::string));
  EXPECT_EQ(text_list_bytes(10.0L, 16), 10.0L * (sizeof(std::string) + 17));
  EXPECT_EQ(site_list_bytes(3.0L, 15), 3.0L * sizeof(Site));
  EXPECT_EQ(site_list_bytes(3.0L, 100), 3.0L * (sizeof(Site) + 101));
}

}  // namespace
}  // namespace zel
