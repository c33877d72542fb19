// The option scanner. Operands met before further options are skipped and remembered as one
// pending run [operands_start, operands_end); the run is swapped behind the options that followed
// it only when the scanner is about to take a new element (or meets "--"), so each operand moves
// once per later run of options, in place.
#include "front/option_scanner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

char* option_argument = nullptr;
int32_t scan_index = 0;
int32_t report_option_errors = 1;
int32_t failed_option = '?';
char* cluster_position = nullptr;
int32_t argument_ordering = ORDER_PERMUTE;
int32_t operands_start = 1;
int32_t operands_end = 1;

namespace {

// An option element begins with '-' and has at least one more character; everything else,
// a lone "-" included, is an operand.
bool is_operand(const char* element) {
  return element[0] != '-' || element[1] == '\0';
}

// Reverses the element pointers in [first, last).
void reverse_elements(char** first, char** last) {
  while (first < last && first < --last) {
    char* element = *first;
    *first++ = *last;
    *last = element;
  }
}

// Swaps the pending operand run with the option elements scanned after it, each run keeping its
// inner order (three reversals, in place), and records where the pending operands now lie.
void rotate_operands(char** argv) {
  reverse_elements(argv + operands_start, argv + operands_end);
  reverse_elements(argv + operands_end, argv + scan_index);
  reverse_elements(argv + operands_start, argv + scan_index);
  operands_start += scan_index - operands_end;
  operands_end = scan_index;
}

// True when a pending operand run is followed by option elements: only then is there anything
// to rotate.
bool rotation_pending() {
  return operands_start != operands_end && operands_end < scan_index;
}

}  // namespace

int scan_options(int argc, char** argv, const char* option_string) {
  option_argument = nullptr;

  if (scan_index == 0) {
    scan_index = 1;
    operands_start = 1;
    operands_end = 1;
    cluster_position = nullptr;
    failed_option = '?';
    if (option_string[0] == '-') {
      argument_ordering = ORDER_OPERANDS_IN_ORDER;
    } else if (option_string[0] == '+') {
      argument_ordering = ORDER_STOP_AT_OPERAND;
    } else {
      argument_ordering =
          std::getenv("POSIXLY_CORRECT") != nullptr ? ORDER_STOP_AT_OPERAND : ORDER_PERMUTE;
    }
  }
  // The mode prefix is never an option letter.
  if (option_string[0] == '-' || option_string[0] == '+') ++option_string;

  if (cluster_position == nullptr || *cluster_position == '\0') {
    if (argument_ordering == ORDER_PERMUTE) {
      if (rotation_pending()) {
        rotate_operands(argv);
      } else if (operands_end != scan_index) {
        operands_start = scan_index;
      }
      while (scan_index < argc && is_operand(argv[scan_index])) ++scan_index;
      operands_end = scan_index;
    }

    if (scan_index < argc && std::strcmp(argv[scan_index], "--") == 0) {
      ++scan_index;
      if (rotation_pending()) {
        rotate_operands(argv);
      } else if (operands_start == operands_end) {
        operands_start = scan_index;
      }
      operands_end = argc;
      scan_index = argc;
    }

    if (scan_index >= argc) {
      if (operands_start != operands_end) scan_index = operands_start;
      return -1;
    }

    if (is_operand(argv[scan_index])) {
      if (argument_ordering == ORDER_STOP_AT_OPERAND) return -1;
      option_argument = argv[scan_index++];
      return 1;
    }
    cluster_position = argv[scan_index] + 1;
  }

  const char option = *cluster_position++;
  if (*cluster_position == '\0') ++scan_index;
  const char* entry = option == ':' ? nullptr : std::strchr(option_string, option);

  if (entry == nullptr) {
    if (report_option_errors) std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], option);
    failed_option = option;
    return '?';
  }
  if (entry[1] != ':') return static_cast<signed char>(option);

  // Characters left in the cluster are the argument, optional or required; a required one may
  // also be the whole next element, whatever it looks like.
  if (*cluster_position != '\0') {
    option_argument = cluster_position;
    ++scan_index;
  } else if (entry[2] != ':') {
    if (scan_index >= argc) {
      if (report_option_errors) {
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], option);
      }
      failed_option = option;
      cluster_position = nullptr;
      return option_string[0] == ':' ? ':' : '?';
    }
    option_argument = argv[scan_index++];
  }
  cluster_position = nullptr;
  return static_cast<signed char>(option);
}

}  // namespace dorv
