// Property test: random patterns with groups, loops around operands that can match empty, loops
// stacked on loops and back-references (to groups that took part or not) give, in the engine
// (longest matches and whether there is one) and in the whole execute operation under -i, -w and
// -x, the results of a brute-force matcher written from the matching rules; with the engine as in
// use, with its memo on from the first step, and with each of its shortcuts switched off in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "backref_oracle.h"
#include "base/search_options.h"
#include "matchers/matcher_table.h"
#include "matchers/regex_dialects.h"
#include "printable.h"
#include "regex_matcher_reset.h"
#include "zaqregex/engine_program.h"
#include "zaqregex/zaqregex.h"

namespace dorv {
namespace {

using backref_oracle::Dialect;
using backref_oracle::Matcher;
using backref_oracle::Tree;

unsigned long syntax_of(Dialect dialect) {
  switch (dialect) {
    case Dialect::kBasic:
      return 2822;
    case Dialect::kExtended:
      return 43292;
    case Dialect::kPosix:
      return 47900;
  }
  return 0;
}

// The ends of the matches from each start of a text, ascending, by the reference.
using EndsByStart = std::vector<std::vector<int>>;
EndsByStart reference_ends(const Tree& tree, const std::string& text, bool fold, bool line_end) {
  Matcher matcher(tree, text, fold, line_end);
  EndsByStart ends;
  for (int s = 0; s <= static_cast<int>(text.size()); ++s) ends.push_back(matcher.ends(s));
  EXPECT_FALSE(matcher.exhausted()) << "the reference gave up on this case";
  return ends;
}

// The leftmost start in [first, last] with a match and the longest end from it; start -1 when
// there is none.
struct Found {
  int start = -1;
  int end = -1;
};
Found leftmost_longest(const EndsByStart& ends, int first, int last) {
  for (int s = first; s <= last; ++s) {
    if (!ends[static_cast<size_t>(s)].empty()) return Found{s, ends[static_cast<size_t>(s)].back()};
  }
  return Found{};
}

// Whether some match that starts in [first, last] ends at the end of the text.
bool reaches_end(const EndsByStart& ends, int first, int last) {
  const int n = static_cast<int>(ends.size()) - 1;
  for (int s = first; s <= last; ++s) {
    const std::vector<int>& from = ends[static_cast<size_t>(s)];
    if (!from.empty() && from.back() == n) return true;
  }
  return false;
}

bool is_word_byte(char c) {
  return backref_oracle::is_letter(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the pattern selects the line under -w and -x, by the reference: some match of it in
// the line spans the whole line (-x), or has no word byte beside it (-w), or, with both, has
// none before it and ends at the line end.
bool reference_selects(const EndsByStart& ends, const std::string& line, bool words, bool lines) {
  const int n = static_cast<int>(line.size());
  for (int s = 0; s <= n; ++s) {
    for (int e : ends[static_cast<size_t>(s)]) {
      const bool left = s == 0 || !is_word_byte(line[static_cast<size_t>(s - 1)]);
      const bool right = e == n || !is_word_byte(line[static_cast<size_t>(e)]);
      const bool selected = words && lines ? left && e == n
                            : words        ? left && right
                            : lines        ? s == 0 && e == n
                                           : true;
      if (selected) return true;
    }
  }
  return false;
}

// Whether execute_regex selects the line, with the dialect compiled for the options.
bool execute_selects(const std::string& line) {
  std::string storage = line + "\n#";
  char* line_end = nullptr;
  return execute_regex(storage.data(), line.size() + 1, &line_end) == storage.data();
}

// The engine's switches for a run, and the run's name.
struct Switches {
  zaqregex::EngineTesting testing;
  const char* name;
  bool execute = false;  // the whole execute operation is checked too (it takes its time)
};
void PrintTo(const Switches& switches, std::ostream* out) {
  *out << switches.name;
}

class EngineBackrefs : public ::testing::TestWithParam<Switches> {
 protected:
  void SetUp() override { zaqregex::engine_testing = GetParam().testing; }
  void TearDown() override {
    zaqregex::engine_testing = zaqregex::EngineTesting{};
    release_regex_matchers();
  }

  // Every start engine_next_plan_start gives in text from start on, ascending.
  static std::vector<ptrdiff_t> plan_starts(zaqregex::EnginePattern* pattern,
                                            const std::string& text, ptrdiff_t offset) {
    std::vector<ptrdiff_t> starts;
    const auto n = static_cast<ptrdiff_t>(text.size());
    for (ptrdiff_t s = zaqregex::engine_next_plan_start(pattern, text.data(), n, 0); s >= 0;
         s = zaqregex::engine_next_plan_start(pattern, text.data(), n, s + 1)) {
      starts.push_back(offset + s);
    }
    return starts;
  }

  // Where the pattern's plan stays within a line, its starts over the lines joined by newlines
  // are those over each line alone (line ends included), shifted by the line's offset. The
  // starts over one line are those its searches try, which the reference checks above.
  int check_plan_scan(zaqregex::EnginePattern* pattern, const std::vector<std::string>& lines,
                      const std::string& where) {
    if (!zaqregex::engine_plan_within_line(pattern)) return 0;
    ++scanned_patterns_;
    std::string joined;
    std::vector<ptrdiff_t> expected;
    for (const std::string& line : lines) {
      if (&line != &lines.front()) joined += '\n';
      const std::vector<ptrdiff_t> starts =
          plan_starts(pattern, line, static_cast<ptrdiff_t>(joined.size()));
      expected.insert(expected.end(), starts.begin(), starts.end());
      joined += line;
    }
    if (plan_starts(pattern, joined, 0) == expected) return 0;
    ADD_FAILURE() << where << ": the starts over the lines joined are not those of each line";
    return 1;
  }

  int scanned_patterns_ = 0;
  // Patterns (per folding) with loops taken as runs, and with the bytes after the start tested
  // where the forced path consumes nothing (the equalities at fixed offsets, which seldom arise
  // here, are checked against the plan in engine_block_scan_test).
  int run_patterns_ = 0;
  int ahead_patterns_ = 0;

  // Checks one pattern on the lines, and unless combination_first is negative the whole execute
  // operation under two of the eight combinations of -i, -w and -x (each compile builds an
  // automaton, which takes its time): that one and the one with every option flipped. Returns
  // the number of disagreements reported.
  int check(Dialect dialect, const Tree& tree, const std::vector<std::string>& lines,
            int combination_first) {
    const std::string text = backref_oracle::pattern_text(tree, dialect);
    const std::string what =
        "pattern \"" + text + "\" (syntax " + std::to_string(syntax_of(dialect)) + ")";
    int failures = 0;
    std::vector<EndsByStart> line_ends[2];  // per folding, per line
    for (int fold = 0; fold < 2; ++fold) {
      zaqregex::engine_set_syntax(syntax_of(dialect));
      zaqregex::EnginePattern pattern{};
      zaqregex::EngineRegisters registers{};
      pattern.case_fold = fold != 0;
      const char* error = zaqregex::engine_compile(text.data(), text.size(), &pattern);
      EXPECT_EQ(error, nullptr) << what;
      if (error != nullptr) return 1;
      for (const std::string& line : lines) {
        const int n = static_cast<int>(line.size());
        const std::string where = what + (fold ? " -i" : "") + " line \"" + printable(line) + "\"";
        const EndsByStart& ends =
            line_ends[fold].emplace_back(reference_ends(tree, line, fold, true));
        // Searches from every start offset to the end, and with a range of one.
        for (int first = 0; first <= n; ++first) {
          for (int last : {first, n}) {
            pattern.not_at_end_of_line = false;
            const Found want = leftmost_longest(ends, first, last);
            const ptrdiff_t got =
                zaqregex::engine_search(&pattern, line.data(), n, first, last - first, &registers);
            const ptrdiff_t end = got >= 0 ? registers.ends[0] : -1;
            if (got != want.start || end != want.end) {
              ADD_FAILURE() << where << " search [" << first << ", " << last << "]: engine " << got
                            << "-" << end << ", reference " << want.start << "-" << want.end;
              ++failures;
            }
            // Whether there is a match at all, and one that reaches the end of the line.
            const int any =
                zaqregex::engine_exists(&pattern, line.data(), n, first, last - first, false);
            const int to_end =
                zaqregex::engine_exists(&pattern, line.data(), n, first, last - first, true);
            if (any != (want.start >= 0) || (to_end == 1) != reaches_end(ends, first, last)) {
              ADD_FAILURE() << where << " exists [" << first << ", " << last << "]: engine " << any
                            << ", to the end " << to_end;
              ++failures;
            }
          }
        }
        // The longest match at each start within the line, or within the line less its last byte
        // (as -w asks for shorter matches), when the end of the text is not a line end.
        for (int cut : {n, n - 1}) {
          if (cut < 0) continue;
          const EndsByStart cut_ends =
              reference_ends(tree, line.substr(0, static_cast<size_t>(cut)), fold, false);
          for (int start = 0; start <= cut; ++start) {
            pattern.not_at_end_of_line = true;
            const Found want = leftmost_longest(cut_ends, start, start);
            const ptrdiff_t got =
                zaqregex::engine_match(&pattern, line.data(), cut, start, &registers);
            const ptrdiff_t expected = want.start < 0 ? -1 : want.end - start;
            if (got != expected) {
              ADD_FAILURE() << where << " match at " << start << " within " << cut << ": engine "
                            << got << ", reference " << expected;
              ++failures;
            }
          }
        }
      }
      failures += check_plan_scan(&pattern, lines, what + (fold ? " -i" : ""));
      const zaqregex::EngineProgram& program = *pattern.program;
      run_patterns_ += !program.run_of_split.empty();
      ahead_patterns_ +=
          !program.forced_path_consumes && program.scan_sets[fold].offsets.member_count != 0;
      zaqregex::engine_free(&pattern);
      zaqregex::engine_free_registers(&registers);
    }
    if (!GetParam().execute || combination_first < 0) return failures;
    for (int combination : {combination_first, 7 - combination_first}) {
      const bool fold = combination & 1;
      const bool words = combination & 2;
      const bool whole = combination & 4;
      release_regex_matchers();
      search_options = SearchOptions{};
      search_options.ignore_case = fold;
      search_options.whole_words = words;
      search_options.whole_lines = whole;
      if (dialect == Dialect::kBasic) {
        search_options.dialect_name = "dorv";
        compile_basic(text.data(), text.size());
      } else {
        search_options.dialect_name = dialect == Dialect::kPosix ? "posix-edorv" : "edorv";
        compile_extended(text.data(), text.size());
      }
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool want = reference_selects(line_ends[fold][i], line, words, whole);
        if (execute_selects(line) != want) {
          ADD_FAILURE() << what << (fold ? " -i" : "") << (words ? " -w" : "")
                        << (whole ? " -x" : "") << " line \"" << printable(line) << "\": execute "
                        << (want ? "rejects" : "selects") << ", the reference does the opposite";
          ++failures;
        }
      }
    }
    return failures;
  }

  // DORV_BACKREF_PATTERNS sets how many patterns each dialect gets, DORV_BACKREF_SEED shifts
  // the fixed seeds, for longer explorations by hand.
  void run(Dialect dialect, unsigned seed, int count) {
    if (const char* text = std::getenv("DORV_BACKREF_PATTERNS")) count = std::atoi(text);
    if (const char* text = std::getenv("DORV_BACKREF_SEED"))
      seed += std::strtoul(text, nullptr, 10);
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    backref_oracle::Generator<decltype(pick)> generator(dialect, pick);
    int failures = 0;
    for (int i = 0; i < count && failures < 5; ++i) {
      const Tree tree = generator.tree();
      std::vector<std::string> lines;
      for (int k = 0; k < 5; ++k) {
        std::string line;
        const int n = pick(static_cast<int>(backref_oracle::kMaxText) - 1);
        for (int j = 0; j < n; ++j) line += backref_oracle::kAlphabet[pick(5)];
        lines.push_back(line);
      }
      // The execute operation on every other pattern, in turn under each combination.
      failures += check(dialect, tree, lines, i % 2 == 0 ? (i / 2) % 8 : -1);
    }
    // The plan scan over many lines applies to a good part of the random patterns.
    EXPECT_GT(scanned_patterns_, count / 20);
    // So do the runs and the bytes after the start.
    EXPECT_GT(run_patterns_, count / 20);
    EXPECT_GT(ahead_patterns_, 0);
  }
};

TEST_P(EngineBackrefs, BasicDialect) {
  run(Dialect::kBasic, 7u, 800);
}
TEST_P(EngineBackrefs, ExtendedDialect) {
  run(Dialect::kExtended, 99u, 800);
}
TEST_P(EngineBackrefs, PosixExtendedDialect) {
  run(Dialect::kPosix, 2026u, 800);
}

// As in use; with the memo on from the first step; with possessive loops stepped byte by byte;
// with every start sent to the full search without following its forced path first; with
// word-start candidates found by testing the assertion at each byte that may begin a match;
// with loops stacked on loops compiled as written; with copies of a back-reference in a row
// compared one by one; with forced paths followed by instruction, not by their plans; with
// loops before bytes they also take stepped a choice per byte; with no bytes at fixed offsets
// from the starts tested; with the block scan serving short texts too.
INSTANTIATE_TEST_SUITE_P(
    Switches, EngineBackrefs,
    ::testing::Values(Switches{{}, "AsUsual", true},
                      Switches{{.memo_from_first_step = true}, "MemoFirst"},
                      Switches{{.no_spans = true}, "NoSpans"},
                      Switches{{.no_forced_path = true}, "NoForcedPath"},
                      Switches{{.no_word_start_scan = true}, "NoWordScan"},
                      Switches{{.stacked_loops_as_written = true}, "StackedAsWritten"},
                      Switches{{.no_backref_runs = true}, "NoBackrefRuns"},
                      Switches{{.no_forced_plan = true}, "NoForcedPlan"},
                      Switches{{.no_loop_runs = true}, "NoLoopRuns"},
                      Switches{{.no_offset_tests = true}, "NoOffsetTests"},
                      Switches{{.block_scan_always = true}, "BlockScanAlways"}),
    [](const ::testing::TestParamInfo<Switches>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorv
