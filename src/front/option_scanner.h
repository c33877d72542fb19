// The option scanner: single-letter options from the argument vector, one per call, with the
// skipped operands moved behind the options.
#pragma once

#include <cstdint>

namespace dorv {

// How operands are treated (argument_ordering).
enum : int32_t {
  ORDER_STOP_AT_OPERAND = 0,   // POSIXLY_CORRECT in the environment, or a leading '+'
  ORDER_PERMUTE = 1,           // the default
  ORDER_OPERANDS_IN_ORDER = 2  // a leading '-': each operand comes back as option 1
};

// The argument of the option just returned, or null when it has none. In the operands-in-order
// mode it is the operand being returned. Set to null at the start of every call.
extern char* option_argument;

// Index of the next element to examine; after -1 the index of the first operand. Setting it to 0
// makes the next call start a fresh scan: the cluster, the pending operands, the mode and
// failed_option are reset then.
extern int32_t scan_index;

// While non-zero, the scanner writes its two messages to standard error.
extern int32_t report_option_errors;

// The option character of the most recent failure (unknown option or missing argument).
extern int32_t failed_option;

// The next character to scan in the current option cluster; null or at the cluster's NUL when
// the next call must take a new element.
extern char* cluster_position;

// One of the ORDER_* modes, chosen by the initialising call.
extern int32_t argument_ordering;

// The half-open index range of operands skipped and not yet moved behind the options. Invariant
// while scanning: operands_start <= operands_end <= scan_index.
extern int32_t operands_start;
extern int32_t operands_end;

// Returns the next option character of argv (sign-extended byte value); '?' for an unknown option
// or a missing argument (':' instead for a missing argument when option_string begins with ':');
// 1 for an operand in the operands-in-order mode; -1 when the options are exhausted, with every
// operand then lying in its original order from scan_index to argc. Only the element pointers of
// argv are reordered; their texts are never changed. Messages quote argv[0]. In option_string a
// letter followed by ':' takes a required argument (attached or the next element), by "::" an
// optional one (attached only). A leading '+' or '-' selects the mode and is skipped on every call.
int scan_options(int argc, char** argv, const char* option_string);

}  // namespace dorv
