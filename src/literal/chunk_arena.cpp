// The chunk arena: blocks are carved from the newest chunk by moving one pointer; chunks are
// obtained through the arena's callback and released only all together.
#include "literal/chunk_arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dorv {

namespace {

constexpr size_t kDefaultChunkSize = 4072;
constexpr size_t kDefaultAlignment = 4;
constexpr size_t kGrowthSlack = 100;

char* chunk_contents(ArenaChunk* chunk) {
  return reinterpret_cast<char*>(chunk + 1);
}

// a + b without wrapping: a sum that does not fit is SIZE_MAX, which no chunk source can supply,
// so the request ends in the source's exhaustion path instead of in a short chunk.
size_t saturating_add(size_t a, size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

}  // namespace

void arena_begin(ChunkArena* arena, size_t size, size_t alignment, ObtainChunkFn obtain,
                 ReleaseChunkFn release) {
  if (size == 0) size = kDefaultChunkSize;
  if (size < sizeof(ArenaChunk)) size = sizeof(ArenaChunk);
  if (alignment == 0) alignment = kDefaultAlignment;
  arena->chunk_size = size;
  arena->alignment_mask = alignment - 1;
  arena->obtain_chunk = obtain;
  arena->release_chunk = release;
  arena->maybe_empty_object = false;
  auto* chunk = static_cast<ArenaChunk*>(obtain(size));
  chunk->limit = reinterpret_cast<char*>(chunk) + size;
  chunk->previous = nullptr;
  arena->current_chunk = chunk;
  arena->object_base = arena->next_free = chunk_contents(chunk);
  arena->chunk_limit = chunk->limit;
}

char* arena_alloc(ChunkArena* arena, size_t n) {
  if (static_cast<size_t>(arena->chunk_limit - arena->next_free) < n) arena_new_chunk(arena, n);
  arena->next_free += n;
  char* result = arena->object_base;
  if (arena->next_free == result) arena->maybe_empty_object = true;
  // Align on the absolute address, but never past the end of the chunk.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(arena->next_free) + arena->alignment_mask) &
                      ~arena->alignment_mask;
  uintptr_t limit = reinterpret_cast<uintptr_t>(arena->chunk_limit);
  if (aligned > limit) {
    arena->next_free = arena->chunk_limit;
  } else {
    arena->next_free += aligned - reinterpret_cast<uintptr_t>(arena->next_free);
  }
  arena->object_base = arena->next_free;
  return result;
}

void arena_new_chunk(ChunkArena* arena, size_t n) {
  ArenaChunk* old_chunk = arena->current_chunk;
  size_t used = static_cast<size_t>(arena->next_free - arena->object_base);
  size_t new_size =
      saturating_add(saturating_add(saturating_add(used, n), used >> 3), kGrowthSlack);
  if (new_size < arena->chunk_size) new_size = arena->chunk_size;
  auto* chunk = static_cast<ArenaChunk*>(arena->obtain_chunk(new_size));
  chunk->previous = old_chunk;
  chunk->limit = arena->chunk_limit = reinterpret_cast<char*>(chunk) + new_size;
  arena->current_chunk = chunk;
  char* contents = chunk_contents(chunk);
  if (used != 0) std::memcpy(contents, arena->object_base, used);
  if (arena->object_base == chunk_contents(old_chunk) && !arena->maybe_empty_object) {
    chunk->previous = old_chunk->previous;
    arena->release_chunk(old_chunk);
  }
  arena->object_base = contents;
  arena->next_free = contents + used;
  arena->maybe_empty_object = false;
}

void arena_free(ChunkArena* arena, void* point) {
  auto* target = static_cast<char*>(point);
  ArenaChunk* chunk = arena->current_chunk;
  while (chunk != nullptr) {
    auto start = reinterpret_cast<uintptr_t>(chunk);
    auto address = reinterpret_cast<uintptr_t>(target);
    if (start < address && address <= reinterpret_cast<uintptr_t>(chunk->limit)) {
      arena->object_base = arena->next_free = target;
      arena->chunk_limit = chunk->limit;
      arena->current_chunk = chunk;
      return;
    }
    ArenaChunk* previous = chunk->previous;
    arena->release_chunk(chunk);
    arena->maybe_empty_object = true;
    chunk = previous;
  }
  if (target != nullptr) std::abort();
  arena->current_chunk = nullptr;
}

}  // namespace dorv
