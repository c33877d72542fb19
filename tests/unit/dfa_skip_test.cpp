// Skipping states and two-stream scans: the stop search at every vector level against a plain
// loop, and scans with skipping forced on, measured and off, in one stream, two halves or line
// pairs, which must find the same match ends and line counts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/vector_level.h"
#include "built_dfa.h"
#include "dfa/dfa.h"
#include "dfa/dfa_internal.h"
#include "dfa/skip_scan.h"

namespace dorv {
namespace {

constexpr unsigned long EXTENDED = 43292;

std::vector<VectorLevel> levels_here() {
  std::vector<VectorLevel> levels;
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    levels.push_back(static_cast<VectorLevel>(level));
  }
  return levels;
}

CharSet set_of(const std::string& bytes) {
  CharSet set;
  charset_clear(&set);
  for (char c : bytes) charset_add(static_cast<unsigned char>(c), &set);
  return set;
}

// The stop search finds the first stop, whether it lies in a whole vector block, in the tail, or
// is only the newline at the limit, the last byte of its buffer (so that the sanitizer catches a
// read past it), for stop sets tested by compares, by ranges, by their complement's ranges and by
// nibble tables.
TEST(SkipSearch, FindsTheFirstStopAtEveryLevel) {
  CharSet vowels = set_of(std::string("\naeiouAEIOU\x80\xff", 14));
  CharSet not_letters = set_of("");
  for (unsigned c = 0; c < 256; ++c) {
    if (!class_alnum(c)) charset_add(c, &not_letters);
  }
  const CharSet sets[] = {set_of("\n"), set_of("\ne"), set_of("\n0123456789"), vowels, not_letters};
  std::mt19937 random(5);
  for (VectorLevel level : levels_here()) {
    set_vector_level(level);
    for (const CharSet& stops : sets) {
      StateSkip k;
      prepare_skip(&k, stops, level);
      std::vector<unsigned char> others;
      for (unsigned c = 0; c < 256; ++c) {
        if (!charset_has(c, &stops)) others.push_back(static_cast<unsigned char>(c));
      }
      for (int trial = 0; trial < 300; ++trial) {
        size_t length = random() % 200;
        std::vector<unsigned char> buffer(length + 1);
        for (size_t i = 0; i < length; ++i) buffer[i] = others[random() % others.size()];
        buffer[length] = '\n';
        if (trial % 3 != 0 && length > 0) {
          for (unsigned c = 0; c < 256; ++c) {
            if (charset_has(c, &stops) && random() % 4 == 0) {
              buffer[random() % length] = static_cast<unsigned char>(c);
            }
          }
        }
        size_t from = length > 0 ? random() % length : 0;
        size_t expected = from;
        while (!charset_has(buffer[expected], &stops)) ++expected;
        const unsigned char* found = skip_to_stop(&k, buffer.data() + from, buffer.data() + length);
        ASSERT_EQ(found - buffer.data(), static_cast<long>(expected))
            << vector_level_name(level) << " length " << length << " from " << from;
      }
    }
  }
  set_vector_level(vector_level_supported());
}

// Every answer of a series of scans over text: match ends (as offsets) with their back-reference
// flags and line counts, going on after the line of each match; with ordinary newlines, going on
// just after each match end.
using Answers = std::vector<std::tuple<long, int, long>>;

Answers scan_all(Dfa* d, const std::string& text, int newline_is_ordinary) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('#');
  char* const base = buffer.data();
  char* const end = base + text.size();
  Answers answers;
  char* from = base;
  while (from <= end && answers.size() < 400) {
    int backref = -7;
    int64_t lines = 0;
    char* r = dfa_scan(d, from, end, newline_is_ordinary, &lines, &backref);
    answers.emplace_back(r == nullptr ? -1 : r - base, backref, static_cast<long>(lines));
    if (r == nullptr) break;
    if (newline_is_ordinary) {
      from = r + 1;
      continue;
    }
    auto* newline = static_cast<char*>(std::memchr(r, '\n', static_cast<size_t>(end - r)));
    if (newline == nullptr) break;
    from = newline + 1;
  }
  // The scan a caller without a line counter makes, over the lines of the whole text.
  std::vector<char> again(text.begin(), text.end());
  again.push_back('#');
  int backref = -7;
  char* r = dfa_scan(d, again.data(), again.data() + text.size(), 0, nullptr, &backref);
  answers.emplace_back(r == nullptr ? -1 : r - again.data(), backref, -1);
  return answers;
}

std::string random_pattern(std::mt19937& random) {
  static const char* const pieces[] = {
      "a",    "b",    "ab",     ".",      "[^a]",  "[a-c]",   "a*", ".*",          "b+",
      "^",    "$",    "\\<",    "\\>",    "\\b",   "\\B",     "e",  "[[:digit:]]", "[[:alpha:]]+",
      "\xe9", "x?",   "[ -~]*", "[^e]*e", "(a|b)", "(ab|e)*", "A",  "[^ ]*",       ".+$",
      "^.*",  "\\w+", "[^\n]*"};
  std::string pattern;
  int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) pattern += pieces[random() % std::size(pieces)];
  if (random() % 5 == 0) pattern += std::string("|") + pieces[random() % std::size(pieces)];
  return pattern;
}

std::string random_text(std::mt19937& random) {
  static const std::string bytes("aabbe  Ax1\0\xe9\xff\n-", 16);
  std::string text;
  for (int i = 0; i < 120; ++i) {
    switch (random() % 6) {
      case 0:
        // A long stretch that a skipping state crosses in vector blocks.
        text += std::string(20 + random() % 150, "x .e"[random() % 4]);
        break;
      case 1:
        text += '\n';
        break;
      default:
        for (int k = static_cast<int>(random() % 8); k >= 0; --k)
          text += bytes[random() % bytes.size()];
    }
  }
  if (random() % 2 == 0) text += '\n';
  return text;
}

struct Setting {
  int32_t skip_states;
  int64_t two_streams_from;  // 0: the default
  int32_t row_cache_limit;   // 0: the default
  int32_t line_pairs;
};

Answers answers_under(const std::string& pattern, int case_fold, const std::string& text,
                      int newline_is_ordinary, const Setting& setting) {
  Built b(pattern, EXTENDED, case_fold);
  b.d.accel->skip_states = setting.skip_states;
  b.d.accel->two_streams_from = setting.two_streams_from;
  b.d.accel->row_cache_limit = setting.row_cache_limit;
  b.d.accel->row_cache_ceiling = setting.row_cache_limit;
  b.d.accel->line_pairs = setting.line_pairs;
  return scan_all(&b.d, text, newline_is_ordinary);
}

// Random patterns (anchors, word assertions, loops, case folding) over random texts with
// newlines, NUL and bytes above 127: skipping always, skipping as measured, two streams in halves
// or in line pairs, and a one-row cache beside them, at every vector level, answer as one stream
// without skips does.
TEST(SkipScan, SkippingFindsWhatStepsFind) {
  std::mt19937 random(11);
  const Setting settings[] = {{1, 0, 0, -1}, {0, 0, 0, 0}, {1, 1, 0, 0},
                              {1, 0, 1, 1},  {0, 1, 2, 0}, {-1, INT64_MAX, 0, 1}};
  for (int trial = 0; trial < 120; ++trial) {
    const std::string pattern = random_pattern(random);
    const std::string text = random_text(random);
    const int case_fold = static_cast<int>(random() % 3 == 0);
    const int ordinary = static_cast<int>(random() % 4 == 0);
    SCOPED_TRACE(testing::Message() << "pattern " << pattern << " fold " << case_fold
                                    << " ordinary newlines " << ordinary);
    const Answers reference =
        answers_under(pattern, case_fold, text, ordinary, {-1, INT64_MAX, 0, -1});
    for (VectorLevel level : levels_here()) {
      set_vector_level(level);
      for (const Setting& setting : settings) {
        ASSERT_EQ(answers_under(pattern, case_fold, text, ordinary, setting), reference)
            << vector_level_name(level) << " skip " << setting.skip_states << " streams "
            << setting.two_streams_from << " cache " << setting.row_cache_limit << " pairs "
            << setting.line_pairs;
      }
    }
  }
  set_vector_level(vector_level_supported());
}

// A state whose skips keep ending after a byte or two pauses and steps by its links; one whose
// skips go far keeps skipping; forced skipping never pauses. Once enough bytes are scanned, a
// paused skip resumes under a fresh measure, and text whose gaps have grown keeps it. The dead
// state after a failed ^ (state 1 of ^ab) skips to the newline.
TEST(SkipScan, ShortSkipsPauseAndResume) {
  std::string short_gaps;
  std::string long_gaps;
  for (int i = 0; i < 400; ++i) {
    short_gaps += "xe xe\n";
    long_gaps += std::string(60, 'x') + "e\n";
  }
  // Whether state 0 of e$ skips after the scans of each text in turn.
  auto skipping_after = [](const std::vector<std::string>& texts, int32_t skip_states) {
    Built b("e$", EXTENDED);
    b.d.accel->skip_states = skip_states;
    for (const std::string& text : texts) scan_all(&b.d, text, 0);
    const StateSkip* k = b.d.accel->state_skips[0];
    return k != nullptr && k->paused == 0;
  };
  EXPECT_FALSE(skipping_after({short_gaps}, 0));
  EXPECT_TRUE(skipping_after({long_gaps}, 0));
  EXPECT_TRUE(skipping_after({short_gaps}, 1));
  EXPECT_FALSE(skipping_after({long_gaps}, -1));
  std::string long_text;
  while (static_cast<int64_t>(long_text.size()) <= SKIP_RESUME_BYTES) {
    long_text += std::string(60, 'x') + "e x\n";  // no match: one scan over all of it
  }
  EXPECT_TRUE(skipping_after({short_gaps, long_text, long_gaps}, 0));
  EXPECT_FALSE(skipping_after({short_gaps, long_gaps}, 0));

  Built b("^ab", EXTENDED);
  EXPECT_EQ(scan_all(&b.d, "xyz xyz xyz\nab", 0).front(), std::make_tuple(14L, 0, 1L));
  ASSERT_NE(b.d.accel->state_skips[1], nullptr);
  EXPECT_TRUE(charset_has('\n', &b.d.accel->state_skips[1]->stops));
  EXPECT_FALSE(charset_has('a', &b.d.accel->state_skips[1]->stops));
}

}  // namespace
}  // namespace dorv
