// Error reporting, checked allocation and the checked process exit.
#include "base/diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/search_options.h"

namespace dorv {

int had_error = 0;
bool output_error_seen = false;
bool output_error_reported = false;
int output_error_number = 0;
void (*before_message_hook)() = nullptr;
void (*before_exit_hook)() = nullptr;

namespace {

void write_message(const char* message, int error_number) {
  if (error_number != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", program_name, message, std::strerror(error_number));
  } else {
    std::fprintf(stderr, "%s: %s\n", program_name, message);
  }
  had_error = 1;
}

}  // namespace

void report_error(const char* message, int error_number) {
  // The hook must run before the message is written, or the message would overtake lines still
  // held in the output buffer.
  if (before_message_hook != nullptr) before_message_hook();
  write_message(message, error_number);
}

bool output_failed() {
  if (!output_error_seen && !std::ferror(stdout)) return false;
  // An errno of 0 keeps the reason remembered from an earlier failure.
  if (errno != 0) output_error_number = errno;
  if (output_error_number == EPIPE) {
    if (!output_error_reported) report_output_error();
    // Not exit_process: its check would find this failure again.
    std::exit(2);
  }
  return true;
}

void report_output_error() {
  write_message("writing output", output_error_number);
  output_error_reported = true;
}

void report_fatal(const char* message, int error_number) {
  report_error(message, error_number);
  exit_process(2);
}

void* alloc_or_exit(size_t size) {
  void* block = std::malloc(size);
  if (size != 0 && block == nullptr) report_fatal("memory exhausted", 0);
  return block;
}

void* resize_or_exit(void* block, size_t size) {
  void* result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (size != 0 && result == nullptr) report_fatal("memory exhausted", 0);
  return result;
}

void exit_process(int status) {
  // Clears any stale number, so that one found after the hook and the flush comes from them.
  errno = 0;
  if (before_exit_hook != nullptr) before_exit_hook();
  // The hook has to come first, because this flush covers only what has already reached stdout.
  const bool flush_failed = std::fflush(stdout) != 0;
  // output_failed stands first so that it always runs and records errno before the report. With
  // the operands swapped, a failed flush would skip it and the message could lack its reason.
  if (output_failed() || flush_failed) {
    if (!output_error_reported) report_output_error();
    status = 2;
  }
  std::exit(status);
}

namespace {

// operator new calls its handler again and again until memory is found, so a handler that frees
// nothing must not return. report_fatal ends the process instead.
void memory_exhausted() {
  report_fatal("memory exhausted", 0);
}

}  // namespace

void install_memory_handler() {
  std::set_new_handler(memory_exhausted);
}

}  // namespace dorv
