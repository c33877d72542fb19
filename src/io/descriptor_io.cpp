// Descriptor reads and writes that outlast interrupting signals and non-blocking descriptors, and
// standard streams built on those writes.
#include "io/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace dorv {

namespace {

// Whether a call that failed (errno says why) is to be issued again: at once after an interrupting
// signal, and once the descriptor is ready for events when it is non-blocking and was not.
bool issue_again(int descriptor, short events) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready = {descriptor, events, 0};
  return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

// The write hook of a stream made by use_complete_writes; the descriptor is its cookie. The C
// library marks the stream failed when the count is below size.
ssize_t write_stream(void* cookie, const char* bytes, size_t size) {
  const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  return static_cast<ssize_t>(write_all(descriptor, bytes, size));
}

FILE* complete_write_stream(int descriptor) {
  const cookie_io_functions_t functions = {nullptr, write_stream, nullptr, nullptr};
  return fopencookie(reinterpret_cast<void*>(intptr_t{descriptor}), "w", functions);
}

}  // namespace

ssize_t read_some(int descriptor, char* into, size_t size) {
  for (;;) {
    const ssize_t count = read(descriptor, into, size);
    if (count >= 0) return count;
    if (!issue_again(descriptor, POLLIN)) return -1;
  }
}

size_t write_all(int descriptor, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t count = write(descriptor, bytes + done, size - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
    } else if (count == 0 || !issue_again(descriptor, POLLOUT)) {
      break;
    }
  }
  return done;
}

void use_complete_writes(char* output_buffer, size_t output_buffer_size) {
  if (FILE* output = complete_write_stream(STDOUT_FILENO)) {
    std::setvbuf(output, output_buffer, _IOFBF, output_buffer_size);
    stdout = output;
  } else {
    std::setvbuf(stdout, output_buffer, _IOFBF, output_buffer_size);
  }
  if (FILE* error = complete_write_stream(STDERR_FILENO)) {
    std::setvbuf(error, nullptr, _IONBF, 0);
    stderr = error;
  }
}

}  // namespace dorv
