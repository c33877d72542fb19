// Descriptor reads and writes that outlast interrupting signals and non-blocking descriptors, and
// the standard streams built on them.
#include "io/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/diagnostics.h"
#include "io/standard_output.h"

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

// The write hook of standard error's stream; the descriptor is its cookie. The C library marks
// the stream failed when the count is below size.
ssize_t write_stream(void* cookie, const char* bytes, size_t size) {
  const int descriptor = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  return static_cast<ssize_t>(write_all(descriptor, bytes, size));
}

// The write hook of standard output's stream: its bytes join the printed lines in standard
// output's buffer, whose writes record their own failures.
ssize_t write_to_output_buffer(void*, const char* bytes, size_t size) {
  output_write(bytes, size);
  return static_cast<ssize_t>(size);
}

FILE* unbuffered_stream(cookie_write_function_t* write, int descriptor) {
  const cookie_io_functions_t functions = {nullptr, write, nullptr, nullptr};
  FILE* stream = fopencookie(reinterpret_cast<void*>(intptr_t{descriptor}), "w", functions);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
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

void use_complete_writes() {
  output_each_line(isatty(STDOUT_FILENO) == 1);
  before_message_hook = output_flush_lines;
  before_exit_hook = output_flush;
  if (FILE* output = unbuffered_stream(write_to_output_buffer, STDOUT_FILENO)) stdout = output;
  if (FILE* error = unbuffered_stream(write_stream, STDERR_FILENO)) stderr = error;
}

}  // namespace dorv
