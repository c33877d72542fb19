// Tests of the chunk arena: block placement and alignment, the growth rule for new chunks, and
// releasing chunks.
#include "literal/chunk_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace dorv {
namespace {

// A chunk source that records every request and knows which chunks are still held.
struct ChunkLedger {
  std::vector<size_t> requested;
  std::set<void*> live;
};
ChunkLedger ledger;

void* obtain(size_t size) {
  void* chunk = std::malloc(size);
  ledger.requested.push_back(size);
  ledger.live.insert(chunk);
  return chunk;
}

void release(void* chunk) {
  // A failed ASSERT returns from this void function at once, so a chunk released twice is reported
  // and does not reach std::free again.
  ASSERT_EQ(ledger.live.erase(chunk), 1u) << "released a chunk that is not held";
  std::free(chunk);
}

char* contents_of(const ArenaChunk* chunk) {
  return reinterpret_cast<char*>(const_cast<ArenaChunk*>(chunk) + 1);
}

// Gives each test one arena over a fresh ledger, and checks afterwards that freeing everything
// returns every chunk.
class ChunkArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { ledger = ChunkLedger{}; }
  void TearDown() override {
    // The null pointer frees everything, the first chunk included; begun_ skips this for an arena
    // that was never begun or that the test has already freed.
    if (begun_) arena_free(&arena_, nullptr);
    EXPECT_TRUE(ledger.live.empty()) << "arena_free(null) left chunks behind";
  }
  void begin(size_t size, size_t alignment) {
    arena_begin(&arena_, size, alignment, obtain, release);
    begun_ = true;
  }
  ChunkArena arena_{};
  bool begun_ = false;
};

TEST_F(ChunkArenaTest, BeginUsesDefaultsAndStartsAtTheFirstContentsByte) {
  begin(0, 0);
  ASSERT_EQ(ledger.requested, std::vector<size_t>{4072});
  EXPECT_EQ(arena_.chunk_size, 4072u);
  EXPECT_EQ(arena_.alignment_mask, 3u);
  EXPECT_EQ(arena_.current_chunk->previous, nullptr);
  EXPECT_EQ(arena_.chunk_limit, reinterpret_cast<char*>(arena_.current_chunk) + 4072);
  EXPECT_EQ(arena_.object_base, contents_of(arena_.current_chunk));
  EXPECT_EQ(arena_.next_free, arena_.object_base);
  EXPECT_FALSE(arena_.maybe_empty_object);
}

TEST_F(ChunkArenaTest, BlocksFollowEachOtherAtTheAlignment) {
  begin(0, 8);
  char* first = arena_alloc(&arena_, 5);
  char* second = arena_alloc(&arena_, 16);
  char* third = arena_alloc(&arena_, 1);
  EXPECT_EQ(first, contents_of(arena_.current_chunk));
  // Five bytes are padded to 8, while 16 need no padding, so the blocks start at offsets 0, 8 and
  // 24.
  EXPECT_EQ(second, first + 8);
  EXPECT_EQ(third, second + 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena_.next_free) % 8, 0u);
  EXPECT_EQ(ledger.requested.size(), 1u);
}

TEST_F(ChunkArenaTest, ZeroByteBlockMovesNothingAndMarksTheArena) {
  begin(0, 0);
  arena_alloc(&arena_, 12);
  char* base = arena_.object_base;
  // No bytes are used, so the next block would get this same address; the flag is the only trace
  // left.
  EXPECT_EQ(arena_alloc(&arena_, 0), base);
  EXPECT_EQ(arena_.next_free, base);
  EXPECT_TRUE(arena_.maybe_empty_object);
}

TEST_F(ChunkArenaTest, BlockBeyondTheFreeSpaceOpensAChunkAndKeepsTheOldOne) {
  begin(0, 0);
  ArenaChunk* first_chunk = arena_.current_chunk;
  char* early = arena_alloc(&arena_, 4000);
  // 4000 and 100 bytes together exceed 4072, so this block needs a second chunk; 100 bytes plus
  // 100 of slack stay below 4072, so that chunk has the ordinary size.
  char* late = arena_alloc(&arena_, 100);
  ASSERT_EQ(ledger.requested, (std::vector<size_t>{4072, 4072}));
  EXPECT_NE(arena_.current_chunk, first_chunk);
  EXPECT_EQ(arena_.current_chunk->previous, first_chunk);
  EXPECT_EQ(late, contents_of(arena_.current_chunk));
  EXPECT_EQ(early, contents_of(first_chunk));
  EXPECT_EQ(ledger.live.count(first_chunk), 1u);
}

TEST_F(ChunkArenaTest, LargeBlockGetsAChunkOfItsSizePlusSlack) {
  begin(0, 0);
  // This block leaves too little room for 3973 bytes, which an empty first chunk might have held,
  // and it keeps the first chunk in use, so that the chunk survives the move. The new chunk is
  // 3973 plus 100 of slack, 4073.
  arena_alloc(&arena_, 200);
  ArenaChunk* first_chunk = arena_.current_chunk;
  char* big = arena_alloc(&arena_, 3973);
  ASSERT_EQ(ledger.requested, (std::vector<size_t>{4072, 4073}));
  EXPECT_EQ(big, contents_of(arena_.current_chunk));
  EXPECT_EQ(arena_.chunk_limit, reinterpret_cast<char*>(arena_.current_chunk) + 4073);
  EXPECT_EQ(arena_.current_chunk->previous, first_chunk);
  // 3972 bytes and the slack make exactly an ordinary chunk.
  arena_alloc(&arena_, 3972);
  EXPECT_EQ(ledger.requested.back(), 4072u);
}

TEST_F(ChunkArenaTest, AnUnusedChunkIsReleasedWhenABlockMovesOn) {
  begin(0, 0);
  ArenaChunk* empty_chunk = arena_.current_chunk;
  arena_alloc(&arena_, 10000);
  EXPECT_EQ(ledger.live.count(empty_chunk), 0u);
  EXPECT_EQ(arena_.current_chunk->previous, nullptr);
  EXPECT_EQ(ledger.live.size(), 1u);
}

TEST_F(ChunkArenaTest, AChunkHoldingAnEmptyBlockIsKept) {
  begin(0, 0);
  ArenaChunk* first_chunk = arena_.current_chunk;
  // The empty block's address lies in this chunk and may still be in use, so the chunk must stay
  // although no byte of it is taken.
  arena_alloc(&arena_, 0);
  arena_alloc(&arena_, 10000);
  EXPECT_EQ(arena_.current_chunk->previous, first_chunk);
  EXPECT_EQ(ledger.live.size(), 2u);
}

// With a wide alignment and small chunks, the aligned end of a block often lies past the chunk;
// it must stop at the chunk's limit, and every block must lie inside its chunk.
TEST_F(ChunkArenaTest, AlignmentNeverRunsPastTheChunk) {
  begin(96, 64);
  std::mt19937 random(7);
  // Set once the limit cuts an alignment short; without the final check the loop could pass
  // without meeting that case.
  bool clamped = false;
  for (int i = 0; i < 2000; ++i) {
    size_t n = random() % 90;
    char* block = arena_alloc(&arena_, n);
    ASSERT_GE(block, contents_of(arena_.current_chunk));
    ASSERT_LE(block + n, arena_.chunk_limit);
    ASSERT_LE(arena_.next_free, arena_.chunk_limit);
    ASSERT_EQ(arena_.object_base, arena_.next_free);
    bool aligned = reinterpret_cast<uintptr_t>(arena_.next_free) % 64 == 0;
    if (!aligned) {
      ASSERT_EQ(arena_.next_free, arena_.chunk_limit);
      clamped = true;
    }
  }
  EXPECT_TRUE(clamped);
}

TEST_F(ChunkArenaTest, FreeToAPointReleasesOnlyNewerChunks) {
  begin(0, 0);
  ArenaChunk* first_chunk = arena_.current_chunk;
  char* kept = arena_alloc(&arena_, 100);
  char* dropped = arena_alloc(&arena_, 100);
  // Neither block of 4000 bytes fits behind what precedes it, so each opens a chunk and three are
  // held.
  arena_alloc(&arena_, 4000);
  arena_alloc(&arena_, 4000);
  ASSERT_EQ(ledger.live.size(), 3u);
  arena_free(&arena_, dropped);
  EXPECT_EQ(ledger.live.size(), 1u);
  EXPECT_EQ(arena_.current_chunk, first_chunk);
  EXPECT_EQ(arena_.object_base, dropped);
  EXPECT_EQ(arena_.next_free, dropped);
  EXPECT_EQ(arena_.chunk_limit, first_chunk->limit);
  // No zero-byte block was made here: after going back, the flag says only that the chunk may hold
  // one.
  EXPECT_TRUE(arena_.maybe_empty_object);
  EXPECT_EQ(arena_alloc(&arena_, 8), dropped);
  EXPECT_LT(kept, dropped);
}

TEST_F(ChunkArenaTest, FreeEverythingReleasesTheFirstChunkToo) {
  begin(0, 0);
  // At most four blocks of 1000 bytes fit in 4072, so ten blocks need at least three chunks.
  for (int i = 0; i < 10; ++i) arena_alloc(&arena_, 1000);
  EXPECT_GT(ledger.live.size(), 1u);
  arena_free(&arena_, nullptr);
  // Stops TearDown from freeing the arena a second time.
  begun_ = false;
  EXPECT_TRUE(ledger.live.empty());
}

TEST_F(ChunkArenaTest, FreeToAPointOutsideEveryChunkAborts) {
  begin(0, 0);
  static char elsewhere[16];
  // The abort happens in a child process, so the arena here stays intact for TearDown to free.
  EXPECT_DEATH(arena_free(&arena_, elsewhere + 8), "");
}

}  // namespace
}  // namespace dorv
