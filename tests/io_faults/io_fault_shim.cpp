// A library preloaded into dorv by the input- and output-fault tests: it wraps read() on one named
// input and write() on standard output and makes their successive calls short or failing as a
// plan says, so that a test can show how dorv meets a descriptor that breaks down in the middle.
//
//   DORV_FAULT_FILE    the input: a path exactly as dorv opens it, or "-" for standard input
//   DORV_FAULT_READS   one step per read on it, separated by commas: a number N lets the read
//                      bring at most N bytes; EINTR, EAGAIN, EIO or ENOSPC makes it fail with that
//                      error. Reads after the last step pass through unchanged.
//   DORV_FAULT_WRITES  the same for the writes on standard output.
//   DORV_FAULT_SPACE   a number N: standard output takes N bytes in all, like a device that
//                      fills up; the write that reaches the limit is cut short there, and every
//                      write after it fails with ENOSPC. So where the output breaks off does not
//                      depend on how it is split into writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* faulty_name = nullptr;
int faulty_descriptor = -1;
const char* next_read_step = nullptr;
const char* next_write_step = nullptr;
// The bytes standard output may still take, or -1 for no limit.
long long space_left = -1;

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void read_plan() {
  faulty_name = std::getenv("DORV_FAULT_FILE");
  next_read_step = std::getenv("DORV_FAULT_READS");
  next_write_step = std::getenv("DORV_FAULT_WRITES");
  if (faulty_name != nullptr && std::strcmp(faulty_name, "-") == 0) faulty_descriptor = 0;
  if (const char* space = std::getenv("DORV_FAULT_SPACE")) space_left = std::atoll(space);
}

// Cuts a write of size bytes on standard output to the space left: -1 with ENOSPC when none is.
ssize_t within_space(size_t size) {
  if (space_left < 0) return static_cast<ssize_t>(size);
  if (space_left == 0 && size != 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t allowed = size < static_cast<size_t>(space_left) ? size : space_left;
  space_left -= static_cast<long long>(allowed);
  return static_cast<ssize_t>(allowed);
}

int noted(const char* path, int descriptor) {
  if (descriptor >= 0 && faulty_name != nullptr && std::strcmp(path, faulty_name) == 0) {
    faulty_descriptor = descriptor;
  }
  return descriptor;
}

mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The error a step names, or 0 when the step is a byte count.
int step_error(const char* step, size_t length) {
  const struct {
    const char* name;
    int error;
  } errors[] = {{"EINTR", EINTR}, {"EAGAIN", EAGAIN}, {"EIO", EIO}, {"ENOSPC", ENOSPC}};
  for (const auto& e : errors) {
    if (std::strlen(e.name) == length && std::strncmp(step, e.name, length) == 0) return e.error;
  }
  return 0;
}

// Takes the next step of a plan (null or empty once it is used up) for a call of size bytes: -1
// with errno set when the step is an error, else the size the call may move.
ssize_t take_step(const char** plan, size_t size) {
  if (*plan == nullptr || **plan == '\0') return static_cast<ssize_t>(size);
  const char* step = *plan;
  const size_t length = std::strcspn(step, ",");
  *plan = step[length] == ',' ? step + length + 1 : step + length;
  if (const int error = step_error(step, length); error != 0) {
    errno = error;
    return -1;
  }
  const size_t limit = std::strtoul(step, nullptr, 10);
  return static_cast<ssize_t>(size < limit ? size : limit);
}

}  // namespace

extern "C" {

// dorv opens its operands with open(); the descriptor it gets for the named input is watched.
int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  static const OpenFn real = next_definition<OpenFn>("open");
  return noted(path, real(path, flags, mode));
}

int close(int descriptor) {
  static const CloseFn real = next_definition<CloseFn>("close");
  if (descriptor == faulty_descriptor) faulty_descriptor = -1;
  return real(descriptor);
}

ssize_t read(int descriptor, void* into, size_t size) {
  static const ReadFn real = next_definition<ReadFn>("read");
  if (descriptor != faulty_descriptor) return real(descriptor, into, size);
  const ssize_t allowed = take_step(&next_read_step, size);
  return allowed < 0 ? -1 : real(descriptor, into, static_cast<size_t>(allowed));
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
  static const WriteFn real = next_definition<WriteFn>("write");
  if (descriptor != STDOUT_FILENO) return real(descriptor, bytes, size);
  ssize_t allowed = take_step(&next_write_step, size);
  if (allowed >= 0) allowed = within_space(static_cast<size_t>(allowed));
  return allowed < 0 ? -1 : real(descriptor, bytes, static_cast<size_t>(allowed));
}

}  // extern "C"
