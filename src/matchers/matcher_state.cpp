// The state every dialect shares: the installed operations, the literal set with its case-fold
// table, and the automaton module's error hook.
#include "base/diagnostics.h"
#include "base/search_options.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"

namespace dorv {

CompileFn compile_pattern = nullptr;
ExecuteFn execute_pattern = nullptr;
CountFn count_pattern = nullptr;
LiteralSet* search_literals = nullptr;
unsigned char case_fold_table[256] = {};

void report_pattern_error(const char* message) {
  report_fatal(message, 0);
}

void start_literal_set() {
  const unsigned char* fold = nullptr;
  if (search_options.ignore_case) {
    // The "C" locale's upper-case letters; no byte of 128 and above has a case.
    for (int b = 0; b < 256; ++b) {
      case_fold_table[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
    }
    fold = case_fold_table;
  }
  search_literals = literal_set_create(fold);
  if (search_literals == nullptr) report_fatal("memory exhausted", 0);
}

}  // namespace dorv
