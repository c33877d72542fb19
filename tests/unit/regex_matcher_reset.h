// Test support: releases what a regular-expression compile left in the process-wide matcher
// state, so that the next compile in the same test process starts afresh.
#pragma once

#include "dfa/dfa.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"
#include "zaqregex/zaqregex.h"

namespace dorv {

inline void release_regex_matchers() {
  if (matcher_dfa.token_array != nullptr) dfa_release(&matcher_dfa);
  matcher_dfa = Dfa{};
  if (search_literals != nullptr) literal_set_free(search_literals);
  search_literals = nullptr;
  exact_must_count = 0;
  zaqregex::engine_free(&engine_pattern);
  engine_pattern = zaqregex::EnginePattern{};
}

}  // namespace dorv
