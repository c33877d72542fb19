// The execute operation of the regular-expression dialects: the literal prefilter (or a required
// factor's class window) finds candidate lines, the automaton (or the class window, for a pattern
// that is one) decides them, and the engine confirms the matches the automaton cannot decide alone
// (back-references), checking -w and -x by hand on the unwrapped pattern.
#include <cstring>

#include "base/line_bytes.h"
#include "base/search_options.h"
#include "base/vector_level.h"
#include "literal/literal_set.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"

namespace dorv {

namespace {

// The first newline at or after p before lim, or lim.
inline char* line_finish(char* p, char* lim) {
  void* newline = std::memchr(p, '\n', static_cast<size_t>(lim - p));
  return newline != nullptr ? static_cast<char*>(newline) : lim;
}

// The end of the first match in [beg, end), or null: by the class window when the pattern is
// one, else by the automaton, which stores its sentinel at end and may ask for the engine's
// confirmation through *backref.
char* first_match_end(char* beg, char* end, int* backref) {
  if (matcher_window.length != 0) {
    return const_cast<char*>(class_window_find(&matcher_window, beg, end));
  }
  char saved = *end;
  char* r = dfa_scan(&matcher_dfa, beg, end, 0, nullptr, backref);
  *end = saved;
  return r;
}

// Where the prefilter finds the first candidate line in [beg, lim): an occurrence of a must
// string (*exact set when it is an exact one), or the last byte of a window of the required
// factor; null when there is none.
char* first_candidate(char* beg, char* lim, bool* exact) {
  if (search_literals != nullptr) {
    LiteralMatch match;
    const char* found =
        literal_set_search(search_literals, beg, static_cast<size_t>(lim - beg), &match);
    *exact = found != nullptr && match.keyword_index < exact_must_count;
    return const_cast<char*>(found);
  }
  const char* window_end = class_window_find(&matcher_factor, beg, lim);
  return window_end != nullptr ? const_cast<char*>(window_end) - 1 : nullptr;
}

// Longest engine match starting at start that ends within the first limit bytes of the line, or
// a negative value. Unless the limit is the line's length, the cut is not a line end.
ptrdiff_t longest_match_within(const char* line, ptrdiff_t limit, ptrdiff_t start, bool at_end) {
  engine_pattern.not_at_end_of_line = !at_end;
  return zaqregex::engine_match(&engine_pattern, line, limit, start, &engine_registers);
}

// The leftmost engine match in the line starting at from or later; its length goes to *length.
ptrdiff_t leftmost_match_from(const char* line, ptrdiff_t n, ptrdiff_t from, ptrdiff_t* length) {
  engine_pattern.not_at_end_of_line = false;
  ptrdiff_t start =
      zaqregex::engine_search(&engine_pattern, line, n, from, n - from, &engine_registers);
  if (start >= 0) *length = engine_registers.ends[0] - start;
  return start;
}

// Asks the engine whether the unwrapped pattern selects the line of n bytes under -w and -x,
// as the wrapped pattern given to the automaton would; no match of it begins before offset
// first, so the searches begin there.
bool engine_selects(const char* line, ptrdiff_t n, ptrdiff_t first) {
  const bool words = search_options.whole_words != 0;
  const bool lines = search_options.whole_lines != 0;

  // Without -w only whether there is a match counts: one from the line start to its end for -x,
  // any one otherwise.
  if (!words) {
    if (lines && first > 0) return false;
    engine_pattern.not_at_end_of_line = false;
    return zaqregex::engine_exists(&engine_pattern, line, n, first, lines ? 0 : n - first, lines) ==
           1;
  }

  ptrdiff_t length = 0;
  ptrdiff_t start = leftmost_match_from(line, n, first, &length);
  if (start < 0) return false;

  while (start >= 0) {
    bool left_clear = start == 0 || !is_word_byte(static_cast<unsigned char>(line[start - 1]));
    if (lines) {
      // -w with -x: the match must end at the line end and its left side be clear. The longest
      // match at this start ends there when any match at this start does.
      if (left_clear && start + length == n) return true;
    } else {
      // -w: try every match at this start, longest first, the empty one included.
      while (left_clear) {
        ptrdiff_t end = start + length;
        if (end == n || !is_word_byte(static_cast<unsigned char>(line[end]))) return true;
        if (length == 0) break;
        length = longest_match_within(line, end - 1, start, false);
        if (length < 0) break;
      }
    }
    if (start == n) return false;
    start = leftmost_match_from(line, n, start + 1, &length);
  }
  return false;
}

// A filter's yield, measured stretch by stretch: of the bytes it went over, how many lay in the
// lines it passed on to the next stage. Over a stretch where those are more than the rule's share,
// the filter is left out for the rule's next stretch, and then it is measured again.
struct YieldRule {
  int64_t measure_stretch;  // bytes a measure goes over
  int64_t alone_stretch;    // bytes then left to the next stage alone
  int64_t share_above;      // more than share_above / share_of of the bytes passed on ...
  int64_t share_of;         // ... leaves the filter out
};

struct StretchYield {
  int64_t measured = 0;    // bytes the filter went over in this measure
  int64_t passed_on = 0;   // of which in lines it passed on
  int64_t alone_left = 0;  // bytes still to leave to the next stage alone
};

// Counts a stretch of measured bytes, of which passed_on bytes lay in lines passed on.
void measure_yield(StretchYield& y, const YieldRule& rule, int64_t measured, int64_t passed_on) {
  y.measured += measured;
  y.passed_on += passed_on;
  if (y.measured < rule.measure_stretch) return;
  if (rule.share_of * y.passed_on > rule.share_above * y.measured) {
    y.alone_left = rule.alone_stretch;
  }
  y.measured = 0;
  y.passed_on = 0;
}

// An inexact must string that nearly every line holds makes the literal search a cost on top of
// the automaton, which must then scan the candidate lines anyway. The search measures how much of
// what it passes lies in such candidate lines; over a stretch where that is most of it, the
// automaton alone takes the next stretch, and then the literal search is tried again.
constexpr YieldRule kPrefilterRule = {int64_t{1} << 20, int64_t{4} << 20, 1, 2};

StretchYield prefilter_yield;

// The automaton cannot decide a back-reference: a state holding one accepts, so it passes to the
// engine every line a match could lie in (for a doubled word, nearly every line with two words),
// and the engine decides those lines anyway. Over a stretch where they are most of what the
// automaton scans, its pass filters next to nothing and only adds its own cost (about half the
// engine's per byte), so the engine alone decides each line of the next stretch, and then the
// automaton is measured again. Three quarters: below it the lines the automaton turns away save
// the engine more than the automaton's pass costs.
constexpr YieldRule kAutomatonRule = {int64_t{1} << 20, int64_t{4} << 20, 3, 4};

// The same where the engine alone skips by one scan the lines in which no match can begin: it
// then costs about what the automaton's pass does, while a measured stretch, in which the engine
// decides each passed line by itself, costs several times more. So the engine is left alone for
// longer, and a measure takes a smaller share of the text.
constexpr YieldRule kPlanScanRule = {int64_t{1} << 20, int64_t{32} << 20, 3, 4};

StretchYield automaton_yield;
EngineAlone engine_alone_use = EngineAlone::kMeasured;
bool plan_scan_use = true;

// Whether the engine deciding lines alone scans many lines at once.
bool plan_scan() {
  return plan_scan_use && zaqregex::engine_plan_within_line(&engine_pattern);
}

// Counts a stretch of scanned bytes, of which engine bytes lay in lines left to the engine.
void measure_automaton(int64_t scanned, int64_t engine) {
  measure_yield(automaton_yield, plan_scan() ? kPlanScanRule : kAutomatonRule, scanned, engine);
}

// Whether the engine decides the next line without the automaton.
bool engine_alone() {
  switch (engine_alone_use) {
    case EngineAlone::kAlways:
      return true;
    case EngineAlone::kNever:
      return false;
    case EngineAlone::kMeasured:
      break;
  }
  return automaton_yield.alone_left > 0 && zaqregex::engine_has_backrefs(&engine_pattern);
}

// Where the engine alone scans many lines at once, the literal search hands it one line at a
// time, each a scan of its own, and skips less than the engine's scan would: a must string that
// most lines hold is left out for as long as the engine is left alone.
constexpr YieldRule kPlanScanPrefilterRule = {int64_t{1} << 20, kPlanScanRule.alone_stretch, 1, 2};

// Counts a stretch of passed bytes, of which candidate bytes went to the automaton.
void measure_prefilter(int64_t passed, int64_t candidate) {
  const bool scanning = engine_alone() && plan_scan();
  measure_yield(prefilter_yield, scanning ? kPlanScanPrefilterRule : kPrefilterRule, passed,
                candidate);
}

// Each start the engine's scan returns costs a classification of the blocks around it, on top of
// the engine's decision of its line. Where nearly every line holds one (a text of doubled words),
// the scan skips next to nothing for that cost, so the lines of the next stretch go to the engine
// one by one from their starts, and then the scan is measured again. The stretch is long, as a
// measure over such lines costs about twice what the lines cost one by one.
constexpr YieldRule kPlanScanYieldRule = {int64_t{1} << 20, int64_t{16} << 20, 3, 4};

StretchYield plan_scan_yield;

// Where in [beg, lim) the first match may begin when the engine decides lines alone, or null.
// Where the path every match is forced along stays within a line, one scan of the range skips
// every line in which no match can begin, and the lines up to that start; otherwise (or while
// the scan is measured to skip too little) the first line is the engine's from its start.
char* first_engine_start(char* beg, char* lim) {
  if (!plan_scan()) return beg;
  // The caller counts the line off the paused stretch once it has found its end.
  if (plan_scan_yield.alone_left > 0) return beg;
  const ptrdiff_t start = zaqregex::engine_next_plan_start(&engine_pattern, beg, lim - beg, 0);
  // A start at lim after a final newline lies in no line of the range.
  if (start < 0 || line_start(beg, beg + start) == lim) {
    measure_yield(plan_scan_yield, kPlanScanYieldRule, lim - beg, 0);
    return nullptr;
  }
  // Measured up to the start: the bytes of the lines skipped, against those of its own line.
  char* const found = beg + start;
  measure_yield(plan_scan_yield, kPlanScanYieldRule, found - beg + 1,
                found - line_start(beg, found) + 1);
  return found;
}

// The end (its newline, or lim) of the first line in [beg, lim) that holds an automaton match,
// or null; the line's start goes to *line, and *backref is set when the engine must confirm it,
// *first to the offset in the line before which no match begins. Where the engine decides lines
// alone, that is the first line it has to decide.
char* first_passed_line(char* beg, char* lim, char** line, int* backref, ptrdiff_t* first) {
  *first = 0;
  if (engine_alone()) {
    const bool scan_paused = plan_scan_yield.alone_left > 0;
    char* found = first_engine_start(beg, lim);
    if (found == nullptr) {
      automaton_yield.alone_left -= lim - beg;
      return nullptr;
    }
    char* end = line_finish(found, lim);
    automaton_yield.alone_left -= end - beg + 1;
    if (scan_paused) plan_scan_yield.alone_left -= end - beg + 1;
    *line = line_start(beg, found);
    *first = found - *line;
    *backref = 1;
    return end;
  }
  char* r = first_match_end(beg, lim, backref);
  if (r == nullptr) {
    measure_automaton(lim - beg, 0);
    return nullptr;
  }
  char* end = line_finish(r, lim);
  *line = line_start(beg, r);
  measure_automaton(end - beg, *backref != 0 ? end - *line : 0);
  return end;
}

}  // namespace

void set_engine_alone(EngineAlone use) {
  engine_alone_use = use;
}

void set_plan_scan(bool use) {
  plan_scan_use = use;
}

int64_t count_window_lines(char* buffer, size_t size) {
  return class_window_count_lines(&matcher_window, buffer, buffer + size);
}

char* execute_regex(char* buffer, size_t size, char** line_end) {
  if (size == 0) return nullptr;
  // The engine's levels are numbered as ours; it does not probe the processor itself.
  engine_pattern.vectors = static_cast<zaqregex::EngineVectors>(vector_level());
  char* const lim = buffer + size;
  char* beg = buffer;
  while (beg < lim) {
    char* end;
    int backref = 0;
    ptrdiff_t first = 0;
    if ((search_literals != nullptr || matcher_factor.length != 0) &&
        prefilter_yield.alone_left <= 0) {
      bool exact = false;
      char* p = first_candidate(beg, lim, &exact);
      if (p == nullptr) {
        measure_prefilter(lim - beg, 0);
        return nullptr;
      }
      char* passed_from = beg;
      end = line_finish(p, lim);
      beg = line_start(beg, p);
      const bool candidate = !exact;
      measure_prefilter(end - passed_from, candidate ? end - beg : 0);
      if (candidate && first_passed_line(beg, end, &beg, &backref, &first) == nullptr) {
        if (end >= lim) return nullptr;
        beg = end + 1;
        continue;
      }
    } else {
      char* from = beg;
      end = first_passed_line(beg, lim, &beg, &backref, &first);
      if (end == nullptr) {
        prefilter_yield.alone_left -= lim - from;
        return nullptr;
      }
      prefilter_yield.alone_left -= end - from;
    }

    if (backref == 0 || engine_selects(beg, end - beg, first)) {
      *line_end = end < lim ? end + 1 : end;
      return beg;
    }
    if (end >= lim) return nullptr;
    beg = end + 1;
  }
  return nullptr;
}

}  // namespace dorv
