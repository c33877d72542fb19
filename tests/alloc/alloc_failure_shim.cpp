// Allocation-failure injection, loaded with LD_PRELOAD: counts every heap allocation the process
// makes (malloc, calloc, realloc and the aligned forms, which operator new reaches) and makes one
// of them fail. DORV_FAIL_ALLOCATION=k fails the k-th (counting from 1); with
// DORV_FAIL_ALLOCATION_STICKY set, every allocation from the k-th on fails. Without k nothing
// fails. DORV_ALLOCATION_COUNT_FILE names a file that receives the count when the process exits.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own allocator, underneath the interposed names.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {

unsigned long allocation_count = 0;
unsigned long fail_at = 0;  // 0: never
bool sticky = false;
bool configured = false;

// Reads the settings on the first allocation; environment lookup itself does not allocate.
void configure() {
  configured = true;
  if (const char* k = std::getenv("DORV_FAIL_ALLOCATION")) fail_at = std::strtoul(k, nullptr, 10);
  sticky = std::getenv("DORV_FAIL_ALLOCATION_STICKY") != nullptr;
}

// Counts one allocation; true when it must fail.
bool must_fail() {
  if (!configured) configure();
  ++allocation_count;
  if (fail_at == 0) return false;
  if (allocation_count == fail_at || (sticky && allocation_count > fail_at)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

// Writes the count without stdio, which may be in any state at exit.
__attribute__((destructor)) void write_count() {
  const char* name = std::getenv("DORV_ALLOCATION_COUNT_FILE");
  if (name == nullptr) return;
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (descriptor < 0) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lu\n", allocation_count);
  if (length > 0 && write(descriptor, text, static_cast<size_t>(length)) < 0) {
    // Nothing to do: the runner then finds no count and says so.
  }
  close(descriptor);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  return must_fail() ? nullptr : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  return must_fail() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  return must_fail() ? nullptr : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  return must_fail() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return must_fail() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  if (must_fail()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(size_t size) {
  return must_fail() ? nullptr : __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

}  // extern "C"
