// The command driver: reads the command line, assembles and compiles the pattern, searches every
// operand (or standard input) and ends the process with the exit status.
#include "front/driver.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diagnostics.h"
#include "base/search_options.h"
#include "front/driver_internal.h"
#include "front/option_scanner.h"
#include "front/usage.h"
#include "io/descriptor_io.h"
#include "io/search_loop.h"
#include "matchers/matcher_table.h"

namespace dorv {

namespace {

constexpr char option_letters[] = "0123456789A:B:CEFGVX:bce:f:hiLlnqsvwxy";
constexpr char standard_input_name[] = "(standard input)";
// The pattern text from -e and -f; like all option state it lives for the whole run.
PatternText assembled_pattern;

// The driver's own settings from the command line.
struct CommandState {
  int count_only = 0;
  int hide_file_names = 0;
  int list_mode = 0;  // 1 after -l, -1 after -L; the later one wins
  int quiet_open_errors = 0;
};

// -E, -F and -G: accepted when no dialect was chosen yet or the chosen one is name itself or
// also_accepted; any other earlier choice is a conflict.
void choose_dialect_letter(const char* name, const char* also_accepted) {
  const char* chosen = search_options.dialect_name;
  if (chosen != nullptr && std::strcmp(chosen, name) != 0 &&
      (also_accepted == nullptr || std::strcmp(chosen, also_accepted) != 0)) {
    report_fatal("you may specify only one of -E, -F, or -G", 0);
  }
  search_options.dialect_name = name;
}

int32_t context_count(const char* text) {
  const int32_t count = convert_count(text);
  if (count < 0) print_usage();
  return count;
}

// Grows pattern's buffer to hold capacity bytes.
void reserve_pattern(PatternText* pattern, size_t capacity) {
  pattern->text = static_cast<char*>(resize_or_exit(pattern->text, capacity));
}

// Searches one opened input and prints its count and list lines. Returns whether the input had a
// selected line. Those lines are flushed only when the buffer fills and at exit; a failed write
// among them leaves its reason for the report at exit, or ends the run at once on a broken pipe.
bool search_input(int descriptor, const CommandState& state) {
  const int64_t selected = search_file(descriptor);
  errno = 0;
  if (state.count_only) {
    if (search_options.show_file_names) std::printf("%s:", current_file_name);
    std::printf("%" PRId64 "\n", selected);
  }
  const bool listed = selected != 0 ? state.list_mode == 1 : state.list_mode == -1;
  if (listed) std::printf("%s\n", current_file_name);
  output_failed();
  return selected != 0;
}

// The argument vector that the run reads after start-up.
struct Arguments {
  int count;
  char** vector;
};

// Start-up, before any option is read: the argument vector (which this host does not expand),
// standard output's buffer and the standard streams' complete writes, the program name and the
// options' initial values.
Arguments start_up(int argc, char** argv) {
  install_memory_handler();

  // A process started without even element 0 is treated as one started with the plain program
  // name.
  static char fallback_name[] = "dorv";
  static char* fallback_vector[] = {fallback_name, nullptr};
  const Arguments arguments =
      argc < 1 || argv[0] == nullptr ? Arguments{1, fallback_vector} : Arguments{argc, argv};

  use_complete_writes();
  program_name = derive_program_name(arguments.vector[0]);
  search_options = SearchOptions{};
  return arguments;
}

// Applies one option letter from the scanner to the options and state; -V, -e and -f act at
// once, as do dialect conflicts and bad counts or letters.
void apply_option(int option, CommandState* state) {
  switch (option) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      search_options.context_before =
          append_count_digit(search_options.context_before, option - '0');
      search_options.context_after = append_count_digit(search_options.context_after, option - '0');
      break;
    case 'A':
      search_options.context_after = context_count(option_argument);
      break;
    case 'B':
      search_options.context_before = context_count(option_argument);
      break;
    case 'C':
      search_options.context_before = 2;
      search_options.context_after = 2;
      break;
    case 'E':
      choose_dialect_letter("posix-edorv", "edorv");
      break;
    case 'F':
      choose_dialect_letter("fdorv", nullptr);
      break;
    case 'G':
      choose_dialect_letter("dorv", nullptr);
      break;
    case 'V':
      std::fprintf(stderr, "%s\n", version_text);
      break;
    case 'X':
      if (search_options.dialect_name != nullptr) report_fatal("matcher already specified", 0);
      search_options.dialect_name = option_argument;
      break;
    case 'b':
      search_options.show_byte_offsets = 1;
      break;
    case 'c':
      state->count_only = 1;
      search_options.suppress_output = 1;
      break;
    case 'e':
      append_expression(&assembled_pattern, option_argument);
      break;
    case 'f':
      append_pattern_file(&assembled_pattern, option_argument);
      break;
    case 'h':
      state->hide_file_names = 1;
      break;
    case 'i':
    case 'y':
      search_options.ignore_case = 1;
      break;
    case 'L':
      state->list_mode = -1;
      search_options.suppress_output = 1;
      break;
    case 'l':
      state->list_mode = 1;
      search_options.suppress_output = 1;
      break;
    case 'n':
      search_options.show_line_numbers = 1;
      break;
    case 'q':
      search_options.suppress_output = 1;
      break;
    case 's':
      state->quiet_open_errors = 1;
      break;
    case 'v':
      search_options.invert_selection = 1;
      break;
    case 'w':
      search_options.whole_words = 1;
      break;
    case 'x':
      search_options.whole_lines = 1;
      break;
    default:
      print_usage();
  }
}

// Compiles the pattern from -e and -f, or else the first operand (scan_index moves past it; with
// no operand either, the usage text), with the dialect the options or the program name choose.
// An unknown name silently installs the default dialect but stays the dialect name.
void compile_command_pattern(const Arguments& arguments) {
  const char* pattern_bytes = assembled_pattern.text;
  size_t pattern_length = assembled_pattern.length;
  if (!assembled_pattern.given) {
    if (scan_index >= arguments.count) print_usage();
    pattern_bytes = arguments.vector[scan_index++];
    pattern_length = std::strlen(pattern_bytes);
  }

  if (search_options.dialect_name == nullptr) search_options.dialect_name = program_name;
  if (!choose_dialect(search_options.dialect_name) && !choose_dialect("default")) std::abort();
  compile_pattern(pattern_bytes, pattern_length);
}

// Searches every operand from scan_index on, or standard input when none remains. An operand that
// cannot be opened is reported (unless -s) and skipped. Returns the exit status: 0 when some
// input had a selected line, else 1.
int search_operands(const Arguments& arguments, const CommandState& state) {
  if (arguments.count - scan_index > 1 && !state.hide_file_names) {
    search_options.show_file_names = 1;
  }

  if (scan_index >= arguments.count) {
    current_file_name = standard_input_name;
    return search_input(STDIN_FILENO, state) ? 0 : 1;
  }
  int status = 1;
  for (; scan_index < arguments.count; ++scan_index) {
    const char* operand = arguments.vector[scan_index];
    const bool is_standard_input = std::strcmp(operand, "-") == 0;
    const int descriptor = is_standard_input ? STDIN_FILENO : open(operand, O_RDONLY);
    if (descriptor < 0) {
      if (!state.quiet_open_errors) report_error(operand, errno);
      continue;
    }
    current_file_name = is_standard_input ? standard_input_name : operand;
    if (search_input(descriptor, state)) status = 0;
    if (!is_standard_input) close(descriptor);
  }
  return status;
}

// One run: start-up, the options, the pattern and its dialect, the inputs, the exit status.
[[noreturn]] void run_command(int argc, char** argv) {
  const Arguments arguments = start_up(argc, argv);
  CommandState state;
  int option;
  while ((option = scan_options(arguments.count, arguments.vector, option_letters)) != -1) {
    apply_option(option, &state);
  }
  compile_command_pattern(arguments);
  const int status = search_operands(arguments, state);
  exit_process(had_error ? 2 : status);
}

}  // namespace

bool choose_dialect(const char* name) {
  for (const Matcher* row = matcher_table; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) == 0) {
      compile_pattern = row->compile;
      execute_pattern = row->execute;
      return true;
    }
  }
  return false;
}

const char* derive_program_name(char* element0) {
  char* dot = std::strrchr(element0, '.');
  if (dot != nullptr && strcasecmp(dot, ".exe") == 0) *dot = '\0';
  char* backslash = std::strrchr(element0, '\\');
  if (backslash != nullptr) *backslash = '/';
  for (char* p = element0; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  const char* slash = std::strrchr(element0, '/');
  return slash != nullptr ? slash + 1 : element0;
}

int32_t append_count_digit(int32_t count, int digit) {
  if (count > (INT32_MAX - digit) / 10) return INT32_MAX;
  return count * 10 + digit;
}

int32_t convert_count(const char* text) {
  // strtoll reads exactly the plain decimal form and clamps on overflow instead of wrapping.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void append_expression(PatternText* pattern, const char* expression) {
  const size_t length = std::strlen(expression);
  reserve_pattern(pattern, pattern->length + (pattern->given ? 1 : 0) + length + 1);
  if (pattern->given) pattern->text[pattern->length++] = '\n';
  std::memcpy(pattern->text + pattern->length, expression, length + 1);
  pattern->length += length;
  pattern->given = 1;
}

void append_pattern_file(PatternText* pattern, const char* file_name) {
  const bool is_standard_input = std::strcmp(file_name, "-") == 0;
  const int descriptor = is_standard_input ? STDIN_FILENO : open(file_name, O_RDONLY);
  if (descriptor < 0) report_fatal(file_name, errno);

  size_t capacity = 1;
  while (capacity <= pattern->length) capacity *= 2;
  reserve_pattern(pattern, capacity);
  const size_t start_length = pattern->length;
  if (pattern->given) pattern->text[pattern->length++] = '\n';

  // A pattern file that cannot be read to its end would silently search with part of the
  // patterns (or none), so a read error is as fatal as an open failure. Interrupted reads and a
  // non-blocking standard input with nothing yet are no read errors.
  int read_error = 0;
  for (;;) {
    if (pattern->length == capacity) {
      capacity *= 2;
      reserve_pattern(pattern, capacity);
    }
    const ssize_t count =
        read_some(descriptor, pattern->text + pattern->length, capacity - pattern->length);
    if (count < 0) read_error = errno;
    if (count <= 0) break;
    pattern->length += static_cast<size_t>(count);
  }
  if (!is_standard_input) close(descriptor);
  if (read_error != 0) report_fatal(file_name, read_error);

  if (pattern->length != start_length && pattern->text[pattern->length - 1] == '\n') {
    --pattern->length;
  }
  pattern->given = 1;
}

}  // namespace dorv

extern "C" void dorvmain(int argc, char** argv) {
  dorv::run_command(argc, argv);
}
