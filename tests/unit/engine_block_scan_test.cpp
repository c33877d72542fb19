// The engine's block scan against the byte-by-byte way it stands in for: the starts that
// back-reference patterns (most of them at word starts) let through, and whether each line matches,
// at every vector level the machine has, with and without the shortcuts for a plan's head and for
// its bytes at fixed offsets, over texts of words of every length (runs past one and two blocks
// among them), cases, digits, high bytes and lines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/vector_level.h"
#include "zaqregex/engine_program.h"
#include "zaqregex/zaqregex.h"

namespace {

using zaqregex::EngineVectors;

constexpr unsigned long kBasic = 2822;

// Words, often repeated (so that the back-reference and what follows it are reached), with one
// of several separators; now and then a word of 20 to 140 letters.
std::string random_text(std::mt19937& random, size_t size) {
  static const char* separators[] = {" ", " ", " ", "-", "\n", ", ", "_", "\xE9", "  "};
  std::string text;
  std::string word;
  while (text.size() < size) {
    if (word.empty() || random() % 4 != 0) {
      const size_t length = random() % 16 == 0 ? 20 + random() % 120 : 1 + random() % 7;
      // Most words of lower-case letters alone, the others mixed.
      const unsigned kinds = random() % 3 == 0 ? 11 : 6;
      word.clear();
      for (size_t i = 0; i < length; ++i) word += "abcxyzABX09"[random() % (i == 0 ? 6 : kinds)];
    } else if (random() % 3 == 0) {
      word += "s";  // the next word only begins like the last
    }
    text += word;
    text += separators[random() % 9];
  }
  return text;
}

struct Outcome {
  std::vector<ptrdiff_t> starts;  // every start engine_next_plan_start gives over the text
  std::vector<int> lines;         // engine_exists on each line
  bool operator==(const Outcome&) const = default;
};

Outcome run(zaqregex::EnginePattern* pattern, const std::string& text) {
  Outcome outcome;
  const auto n = static_cast<ptrdiff_t>(text.size());
  for (ptrdiff_t s = zaqregex::engine_next_plan_start(pattern, text.data(), n, 0); s >= 0;
       s = zaqregex::engine_next_plan_start(pattern, text.data(), n, s + 1)) {
    outcome.starts.push_back(s);
  }
  for (size_t from = 0; from <= text.size();) {
    size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    const auto length = static_cast<ptrdiff_t>(to - from);
    outcome.lines.push_back(
        zaqregex::engine_exists(pattern, text.data() + from, length, 0, length, false));
    from = to + 1;
  }
  return outcome;
}

// Outcomes at every level and with and without the head's shortcut equal those of the
// byte-by-byte scan (the first one run), over the text; false after reporting the first that
// does not.
bool agrees_over(zaqregex::EnginePattern* pattern, const std::string& text, const char* what) {
  // Without the offset tests fewer starts may be turned away, but the same lines match.
  Outcome expected[2];
  for (bool offsets : {true, false}) {
    zaqregex::engine_testing = {.no_block_scan = true, .no_offset_tests = !offsets};
    expected[offsets] = run(pattern, text);
  }
  EXPECT_EQ(expected[0].lines, expected[1].lines) << what;
  for (int level = 0; level <= static_cast<int>(dorv::vector_level_supported()); ++level) {
    for (int shortcut = 0; shortcut < 3; ++shortcut) {
      zaqregex::engine_testing = {.no_plan_head = shortcut == 1,
                                  .no_offset_tests = shortcut == 2,
                                  .block_scan_always = true};
      pattern->vectors = static_cast<EngineVectors>(level);
      if (run(pattern, text) == expected[shortcut != 2]) continue;
      static const char* without[] = {"", " without the head", " without the offset tests"};
      ADD_FAILURE() << what << (pattern->case_fold ? " -i" : "") << " at level " << level
                    << without[shortcut] << " over\n"
                    << text;
      zaqregex::engine_testing = {};
      return false;
    }
  }
  zaqregex::engine_testing = {};
  return true;
}

// A doubled word whose group, gap or copy meets the end of a block or of the two-block window.
TEST(EngineBlockScan, DoubledWordsAtTheWindowsEdges) {
  const char* doubled = "\\<\\([a-z][a-z]*\\) \\1\\>";
  zaqregex::engine_set_syntax(kBasic);
  zaqregex::EnginePattern pattern{};
  ASSERT_EQ(zaqregex::engine_compile(doubled, std::strlen(doubled), &pattern), nullptr);
  for (size_t length : {1, 62, 63, 64, 65, 126, 127, 128, 129}) {
    for (size_t before : {0, 1, 63, 64}) {
      const std::string word(length, 'q');
      const std::string text = std::string(before, '-') + word + " " + word + "\n";
      if (!agrees_over(&pattern, text, doubled)) break;
    }
  }
  zaqregex::engine_free(&pattern);
}

// Equal bytes at fixed offsets whose last byte is the text's last, or one short of it, for texts
// that end within a block, at its end, and within the bytes after it that the equalities read.
TEST(EngineBlockScan, EqualitiesAtTheTextsEnd) {
  const char* palindrome = "\\(.\\)\\(.\\)\\(.\\)\\3\\2\\1";
  for (bool fold : {false, true}) {
    zaqregex::engine_set_syntax(kBasic);
    zaqregex::EnginePattern pattern{};
    pattern.case_fold = fold;
    ASSERT_EQ(zaqregex::engine_compile(palindrome, std::strlen(palindrome), &pattern), nullptr);
    ASSERT_EQ(pattern.program->scan_sets[fold].offsets.equal_count, 3u);
    for (size_t before : {0, 1, 57, 58, 59, 63, 64, 90, 91, 95, 96, 150}) {
      for (const std::string& end :
           {std::string("abCcBA"), std::string("abcCBAx"), std::string("abccbx"),
            std::string("aAAa"), std::string(6, '\0'), std::string(5, '\0')}) {
        const std::string text = std::string(before, '-') + end;
        if (!agrees_over(&pattern, text, palindrome)) break;
      }
    }
    zaqregex::engine_free(&pattern);
  }
}

TEST(EngineBlockScan, AgreesWithTheByteByByteScan) {
  const char* patterns[] = {
      "\\<\\([a-z][a-z]*\\) \\1\\>",                    // a head with a span
      "\\<\\([a-z]\\)-\\1",                             // a head of one byte
      "\\<\\([[:alpha:]][[:alpha:]]*\\)[ -]\\1\\>",     // its sets as classes
      "\\<\\([acegikmoqsuwy][a-z]*\\) \\1",             // a first set of many ranges
      "\\<\\(x[0-9]*\\)\\1\\>",                         // a plan without a head
      "\\<\\([a-z][a-z]*\\) \\1 \\1",                   // more after the back-reference
      "\\<\\([a-z][a-z]*\\)\\([ -]\\)[a-z]*\\2\\1\\>",  // a second group
      "\\([a-z][a-z]*\\) \\1",                          // starts at every letter
      "\\([abx]\\)[^a]\\1",                             // at a few bytes, words or not
      "\\([a-z]\\)\\1",                                 // equal bytes at fixed offsets
      "\\(.\\)\\(.\\)\\(.\\)\\3\\2\\1",                 // three of them, nested
      "\\([0-9xs]\\)\\1\\1",                            // a run of copies
      "\\([a-c]x.\\)[^b]\\1[a-z]*\\1",                  // a group of three, then more
      "\\(the\\|a\\) \\1",                              // a choice first: bytes after it
      "\\<\\(ab*\\|x\\)[ s]\\1",                        // a loop among them, at words
      "\\(a\\|b\\)*[xc]\\1",                            // a loop first
      "\\(a\\|b\\)\\(a\\|\\)\\2\\1",                    // an empty choice
  };
  std::mt19937 random(11);
  int passed = 0;
  for (const char* text_of_pattern : patterns) {
    for (bool fold : {false, true}) {
      zaqregex::engine_set_syntax(kBasic);
      zaqregex::EnginePattern pattern{};
      pattern.case_fold = fold;
      ASSERT_EQ(zaqregex::engine_compile(text_of_pattern, std::strlen(text_of_pattern), &pattern),
                nullptr);
      ASSERT_NE(pattern.program->scan_sets[fold].count, 0u) << text_of_pattern;
      for (int round = 0; round < 3; ++round) {
        const std::string text = random_text(random, 3000 + random() % 3000);
        agrees_over(&pattern, text, text_of_pattern);
        passed += static_cast<int>(run(&pattern, text).starts.size());
      }
      zaqregex::engine_free(&pattern);
    }
  }
  // The texts reach what follows the heads often enough to check it.
  EXPECT_GT(passed, 500);
}

}  // namespace
