/*
 * Checks update_dynamic_chunk_size against a table of cases: each builds a ChunkSizing and a loop
 * summary from the case, runs one update, and compares the resulting chunk, the loop's chunk_limit
 * and any logged line. A last check turns resizing off and expects neither the chunk nor the
 * messages to move.
 */
#include "core/solve/solve_progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zel::solve_steps {
namespace {

TEST(SolveProgress, DynamicChunkSizeFollowsTheEnergiesPerWindow) {
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    char const* name;
    int chunk, chunk_min, chunk_max, heartbeat;
    int processed_chunks;
    std::uint64_t processed_candidates;
    std::uint64_t decoded;
    bool has_more;
    int want;
    char const* line;
  };
  // The logged average is processed_candidates / processed_chunks: 64 / 2 = 32 equals the chunk of
  // 32 and doubles it to 64, while 20 / 2 = 10 halves it to 16. The first case above 20000 is
  // clamped down to chunk_max.
  Case const cases[] = {
      {"full windows double", 32, 8, 20000, 2, 2, 64, 32, true, 64,
       "[SOLVE] mpi_dynamic_chunk_update old=32 new=64 heartbeat=2 avg_candidates_per_chunk=32.000000"},
      {"thin windows halve", 32, 8, 20000, 2, 2, 20, 10, true, 16,
       "[SOLVE] mpi_dynamic_chunk_update old=32 new=16 heartbeat=2 avg_candidates_per_chunk=10.000000"},
      {"halving never goes below chunk_min, even above the chunk", 32, 512, 20000, 2, 2, 20, 10, true, 512,
       "[SOLVE] mpi_dynamic_chunk_update old=32 new=512 heartbeat=2 avg_candidates_per_chunk=10.000000"},
      {"inside the band", 32, 8, 20000, 2, 2, 40, 20, true, 32, nullptr},
      {"band ends included", 32, 8, 20000, 2, 2, 32, 16, true, 32, nullptr},
      {"not a heartbeat", 32, 8, 20000, 2, 3, 96, 32, true, 32, nullptr},
      {"end of slice", 32, 8, 20000, 2, 2, 64, 32, false, 32, nullptr},
      {"nothing decoded", 32, 8, 20000, 2, 2, 64, 0, true, 32, nullptr},
      {"growth stops at chunk_max", 15000, 8, 20000, 1, 1, 1000000, 15000, true, 20000,
       "[SOLVE] mpi_dynamic_chunk_update old=15000 new=20000 heartbeat=1 avg_candidates_per_chunk=1000000.000000"},
      {"doubling near the 32-bit limit does not wrap", kMax - 1, 1, kMax, 1, 1, ~std::uint64_t{0}, 5, true, kMax,
       nullptr},
      {"at chunk_max already", 20000, 8, 20000, 1, 1, 1000000, 5, true, 20000, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Brace order is the resizing flag, the current chunk, chunk_min, chunk_max and heartbeat.
    ChunkSizing sizing{true, c.chunk, c.chunk_min, c.chunk_max, c.heartbeat};
    LocalEnumerationLoopSummary loop;
    // Starting chunk_limit at the old chunk lets the second check show that the update also writes
    // the new size into the loop.
    loop.chunk_limit = c.chunk;
    loop.processed_chunks = c.processed_chunks;
    loop.processed_candidates = c.processed_candidates;
    std::vector<std::string> messages;
    update_dynamic_chunk_size(sizing, loop, messages, c.decoded, c.has_more);
    EXPECT_EQ(sizing.chunk, c.want);
    EXPECT_EQ(loop.chunk_limit, c.want);
    if (c.line != nullptr) {
      EXPECT_EQ(messages, std::vector<std::string>{c.line});
    } else if (c.want == c.chunk) {
      // Only unchanged cases without an expected line must log nothing; the near-limit case
      // changes the chunk, so its messages go unchecked.
      EXPECT_TRUE(messages.empty());
    }
  }
  // Without resizing nothing moves.
  ChunkSizing off{false, 32, 8, 20000, 1};
  LocalEnumerationLoopSummary loop;
  loop.processed_chunks = 1;
  loop.processed_candidates = 1000;
  std::vector<std::string> messages;
  update_dynamic_chunk_size(off, loop, messages, 32, true);
  EXPECT_EQ(off.chunk, 32);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace zel::solve_steps
