// Error reporting, checked allocation, the usage text and the checked process exit.
#include "front/diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "front/search_options.h"

namespace dorv {

// Failures go to standard error through report_error, and those that must end the run go on to
// exit_process. Output failures take a second path: output_failed saves the reason when it sees
// the stream's error indicator, and exit_process flushes, checks again and reports what is still
// unreported. The saved reason and the reported flag link these two moments, so callers clear
// errno before the output they want checked.
const char version_text[] = "ZAQ dorv version 2.0";
int had_error = 0;
bool output_error_reported = false;
// Stays 0 while no reason is known; the report then omits the strerror part.
int output_error_number = 0;

void report_error(const char* message, int error_number) {
  if (error_number != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", program_name, message, std::strerror(error_number));
  } else {
    std::fprintf(stderr, "%s: %s\n", program_name, message);
  }
  had_error = 1;
}

bool output_failed() {
  if (!std::ferror(stdout)) return false;
  // The error indicator outlasts the errno of the failed write, so a zero errno must not erase a
  // reason saved earlier.
  if (errno != 0) output_error_number = errno;
  if (output_error_number == EPIPE) {
    if (!output_error_reported) report_output_error();
    // Not exit_process: its check would find this failure again.
    std::exit(2);
  }
  return true;
}

void report_output_error() {
  report_error("writing output", output_error_number);
  output_error_reported = true;
}

void report_fatal(const char* message, int error_number) {
  report_error(message, error_number);
  exit_process(2);
}

void* alloc_or_exit(size_t size) {
  void* block = std::malloc(size);
  // malloc(0) may return null without having failed, hence the size test.
  if (size != 0 && block == nullptr) report_fatal("memory exhausted", 0);
  return block;
}

void* resize_or_exit(void* block, size_t size) {
  void* result = block == nullptr ? std::malloc(size) : std::realloc(block, size);
  if (size != 0 && result == nullptr) report_fatal("memory exhausted", 0);
  return result;
}

void print_usage() {
  std::printf("\n%s\n\n", version_text);
  std::printf("Usage: %s [-[[AB] ]<num>] [-[CEFGVLbchilnqsvwxy]] [-[ef]] <expr> [<files...>]\n",
              program_name);
  std::fputs(
      "  -G -E -F  behave like dorv, edorv, fdorv\n"
      "  -<num>    print <num> lines of context on each side\n"
      "  -A <num>  print <num> lines of context after every matching line\n"
      "  -B <num>  print <num> lines of context before every matching line\n"
      "  -e <expr> search for <expr>; useful if <expr> begins with -\n"
      "  -f <file> take <expr> from the given <file>\n"
      "  -C        print 2 lines of context on each side of every match\n"
      "  -V        print the version number on stderr\n"
      "  -b        print every match preceded by its byte offset\n"
      "  -c        print a total count of matching lines only\n"
      "  -h        don't display filenames on matches\n"
      "  -i -y     ignore case difference when comparing strings\n"
      "  -l        list files containing matches only\n"
      "  -L        like -l but list files that don't contain matches\n"
      "  -n        print each match preceded by its line number\n"
      "  -q        be quiet\n"
      "  -s        run silently producing no output except error messages\n"
      "  -v        print only lines that contain no matches for the <expr>\n"
      "  -w        print only lines where the match is a complete word\n"
      "  -x        print only lines where the match is a whole line\n",
      stdout);
  exit_process(2);
}

void exit_process(int status) {
  // A stale errno from unrelated work would otherwise be recorded as the reason for the output
  // failure.
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  // output_failed comes first because it also records the reason. Example: a write fails with
  // ENOSPC during the search and is noted; here errno is 0, the indicator is still set, ENOSPC is
  // reported and status 0 becomes 2.
  if (output_failed() || flush_failed) {
    if (!output_error_reported) report_output_error();
    status = 2;
  }
  std::exit(status);
}

namespace {

// operator new retries whenever its handler returns; this one never does.
void memory_exhausted() {
  report_fatal("memory exhausted", 0);
}

}  // namespace

void install_memory_handler() {
  std::set_new_handler(memory_exhausted);
}

}  // namespace dorv
