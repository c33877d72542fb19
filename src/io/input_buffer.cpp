// The process-wide input buffer: set-up, growth by doubling the keep area, and refills that read
// straight into the storage behind the kept bytes.
#include "io/input_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "front/diagnostics.h"

namespace dorv {

InputBuffer input_buffer;

namespace {

constexpr size_t initial_keep_area_size = 8192;
// The storage holds the keep area and four keep areas of new data.
constexpr size_t keep_areas_per_buffer = 5;

}  // namespace

void buffer_reset(int descriptor) {
  InputBuffer& b = input_buffer;
  if (!b.buffer_ready) {
    b.buffer_ready = true;
    b.keep_area_size = initial_keep_area_size;
    b.buffer_size = keep_areas_per_buffer * initial_keep_area_size;
    b.buffer_storage = static_cast<char*>(alloc_or_exit(b.buffer_size + 1));
    b.data_begin = b.buffer_storage;
    b.data_end = b.buffer_storage;
  }
  b.input_descriptor = descriptor;
}

ssize_t buffer_refill(size_t keep) {
  InputBuffer& b = input_buffer;
  char* target = b.buffer_storage;
  if (keep > b.keep_area_size) {
    size_t keep_area = b.keep_area_size;
    while (keep_area < keep) {
      if (keep_area > (SIZE_MAX - 1) / (2 * keep_areas_per_buffer)) {
        report_fatal("memory exhausted", 0);
      }
      keep_area *= 2;
    }
    target = static_cast<char*>(alloc_or_exit(keep_areas_per_buffer * keep_area + 1));
    b.keep_area_size = keep_area;
    b.buffer_size = keep_areas_per_buffer * keep_area;
  }

  // The kept bytes end exactly at the keep area's end. Within one block the source never lies
  // before the destination, so an overlapping move is safe.
  char* kept = target + b.keep_area_size - keep;
  std::memmove(kept, b.data_end - keep, keep);
  b.data_begin = kept;
  if (target != b.buffer_storage) {
    std::free(b.buffer_storage);
    b.buffer_storage = target;
  }

  // One read per refill; a short read is taken as it is. An interrupted read has read nothing and
  // is issued again.
  char* fresh = b.buffer_storage + b.keep_area_size;
  ssize_t count;
  do {
    count = read(b.input_descriptor, fresh, b.buffer_size - b.keep_area_size);
  } while (count < 0 && errno == EINTR);
  b.data_end = fresh + (count > 0 ? count : 0);
  return count;
}

}  // namespace dorv
