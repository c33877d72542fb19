// Test support: an automaton record built from a pattern under a syntax word, released when the
// test ends.
#pragma once

#include <string>

#include "dfa/dfa.h"

namespace dorv {

struct Built {
  Dfa d;
  Built(const std::string& pattern, unsigned long syntax, int case_fold = 0, int anywhere = 1) {
    set_dfa_syntax(syntax, case_fold);
    dfa_build(pattern.data(), pattern.size(), &d, anywhere);
  }
  ~Built() { dfa_release(&d); }
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
};

}  // namespace dorv
