// A bump allocator that carves small blocks out of large chunks and gives them all back at once;
// the literal set takes every trie node and link from one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorv {

// Source of chunks: returns a block of at least the requested size or does not return at all.
using ObtainChunkFn = void* (*)(size_t size);

// Gives back a chunk obtained from the source.
using ReleaseChunkFn = void (*)(void* chunk);

// The header at the start of every chunk; the chunk's contents begin right after it.
struct ArenaChunk {
  char* limit;           // one past the last byte of this chunk
  ArenaChunk* previous;  // the chunk obtained before this one; null for the first
};

// Invariants between calls: object_base == next_free; chunk_limit == current_chunk->limit; the
// contents of current_chunk start at or before object_base, which is at or before chunk_limit.
struct ChunkArena {
  size_t chunk_size;          // size of an ordinary chunk, header included
  ArenaChunk* current_chunk;  // the newest chunk; blocks are carved from it
  char* object_base;          // start of the block being built: the next block's address
  char* next_free;            // first byte after the block being built
  char* chunk_limit;          // one past the last byte of current_chunk
  uintptr_t alignment_mask;   // alignment minus one; block ends move up to a multiple of it
  ObtainChunkFn obtain_chunk;
  ReleaseChunkFn release_chunk;
  // Set when a zero-byte block was handed out or chunks were released: the current chunk may then
  // hold a block somebody points at even though object_base is still at its first byte.
  bool maybe_empty_object;
};

// Sets the arena up and obtains its first chunk. A size of 0 means 4072 bytes (a size below the
// chunk header is raised to it); an alignment of 0 means 4. The alignment must be a power of two.
void arena_begin(ChunkArena* arena, size_t size, size_t alignment, ObtainChunkFn obtain,
                 ReleaseChunkFn release);

// Hands out a block of n bytes (0 allowed), opening a new chunk when the current one is too full.
// Every block after the first in a chunk starts at a multiple of the alignment.
char* arena_alloc(ChunkArena* arena, size_t n);

// Opens a chunk with room for the block being built plus n more bytes, moving the block into it.
// A chunk is at least chunk_size bytes; a larger request gets its size plus an eighth of the block
// so far plus 100 bytes. The old chunk is released when it held nothing but that block.
void arena_new_chunk(ChunkArena* arena, size_t n);

// Releases chunks, newest first, until the one that contains point (chunk start < point <= limit),
// which becomes current with point as its next block. A null point releases every chunk; the
// arena must then not be used again. A non-null point that lies in no chunk aborts the process.
void arena_free(ChunkArena* arena, void* point);

}  // namespace dorv
