// The class window beside the automaton: which parsed patterns it takes, and, for random
// sequences of byte classes over random texts, that it finds the automaton's first match end and
// counts the lines the automaton selects, at every vector level.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/vector_level.h"
#include "built_dfa.h"
#include "dfa/class_window.h"
#include "dfa/dfa.h"
#include "printable.h"

namespace dorv {
namespace {

constexpr unsigned long BASIC = 2822;
constexpr unsigned long EXTENDED = 47900;

// The window length taken for the pattern, 0 when it is not taken.
int32_t taken_length(const std::string& pattern, unsigned long syntax, int case_fold = 0) {
  Built b(pattern, syntax, case_fold);
  ClassWindow w;
  const int taken = class_window_compile(&b.d, &w);
  EXPECT_EQ(taken != 0, w.length != 0) << pattern;
  return w.length;
}

TEST(ClassWindow, TakesWholeSequencesOfClassesOnly) {
  const struct {
    const char* pattern;
    unsigned long syntax;
    int32_t length;
  } cases[] = {
      {"abc", BASIC, 3},
      {"[a-z]\\{5\\}[0-9]", BASIC, 6},
      {"(a|e)[a-z ]{14}[0-9]", EXTENDED, 16},
      {"e.\\{20\\}X", BASIC, 22},
      {"a\\|[bc]\\|\\(d\\)", BASIC, 1},  // alternatives of one class each are one class
      {"a\nb", BASIC, 1},                // so are patterns of one class each
      {"x\\(\\)y", BASIC, 2},            // an empty group has no position
      {".\\{64\\}", BASIC, 64},
      {".\\{65\\}", BASIC, 0},  // past the limit
      {"ab\\|cd", BASIC, 0},
      {"ab\nc", BASIC, 0},
      {"a*", BASIC, 0},
      {"ab\\?", BASIC, 0},
      {"a+b", EXTENDED, 0},
      {"a\\{2,3\\}", BASIC, 0},
      {"^ab", BASIC, 0},
      {"ab$", BASIC, 0},
      {"\\<ab", BASIC, 0},
      {"a\\bb", BASIC, 0},
      {"\\(a\\)\\1", BASIC, 0},
      {"", BASIC, 0},
      {"\\(\\)", BASIC, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taken_length(c.pattern, c.syntax), c.length) << c.pattern;
  }
}

// Classes fold as the automaton folds them, and the newline is never a member, even where the
// pattern names it.
TEST(ClassWindow, ClassesFoldAndLeaveOutTheNewline) {
  Built folded("aB[c-d]", BASIC, 1);
  ClassWindow w;
  ASSERT_EQ(class_window_compile(&folded.d, &w), 1);
  EXPECT_EQ(w.position_bits['a'], 1u);
  EXPECT_EQ(w.position_bits['A'], 1u);
  EXPECT_EQ(w.position_bits['b'], 2u);
  EXPECT_EQ(w.position_bits['B'], 2u);
  EXPECT_EQ(w.position_bits['D'], 4u);

  Built newline("[x\n]y[^a]", BASIC, 0);
  ASSERT_EQ(class_window_compile(&newline.d, &w), 1);
  EXPECT_EQ(w.length, 3);
  EXPECT_EQ(w.position_bits['\n'], 0u);
  EXPECT_EQ(w.position_bits['x'], 5u);
}

// Random patterns in the basic syntax that are sequences of classes, with the classes they name
// (before folding), so that texts can hold their windows.
class SequenceGenerator {
 public:
  explicit SequenceGenerator(std::mt19937* random) : random_(random) {}

  // A pattern of 1 to max_length positions.
  std::string pattern(int32_t max_length, std::vector<std::vector<unsigned char>>* classes) {
    classes->clear();
    std::string text;
    const int32_t length = 1 + static_cast<int32_t>(next(static_cast<uint32_t>(max_length)));
    while (static_cast<int32_t>(classes->size()) < length) {
      std::vector<unsigned char> members;
      std::string item = one_class(&members);
      const auto room = static_cast<uint32_t>(length - static_cast<int32_t>(classes->size()));
      uint32_t count = 1;
      if (room > 1 && next(4) == 0) {
        count = 1 + next(room);
        item += "\\{" + std::to_string(count) + "\\}";
      }
      text += item;
      for (uint32_t i = 0; i < count; ++i) classes->push_back(members);
    }
    return text;
  }

  // A pattern of sequences of classes (short, so that a required factor may be rare enough to
  // be taken) under closures, alternatives and anchors; the members of every class it names go
  // to *alphabet.
  std::string loose_pattern(std::vector<unsigned char>* alphabet) {
    alphabet->clear();
    std::string text = next(6) == 0 ? "^" : "";
    for (uint32_t items = 1 + next(5); items > 0; --items) {
      std::vector<std::vector<unsigned char>> classes;
      std::string item = pattern(1 + static_cast<int32_t>(next(5)), &classes);
      if (next(4) == 0) {
        std::vector<std::vector<unsigned char>> more;
        item = "\\(" + item + "\\|" + pattern(1 + static_cast<int32_t>(next(5)), &more) + "\\)";
        classes.insert(classes.end(), more.begin(), more.end());
      }
      static const char* const kClosures[] = {"*", "\\+", "\\?"};
      const uint32_t closure = next(6);
      if (closure < 3) item = "\\(" + item + "\\)" + kClosures[closure];
      text += item;
      for (const auto& members : classes) {
        alphabet->insert(alphabet->end(), members.begin(), members.end());
      }
    }
    if (next(6) == 0) text += "$";
    return text;
  }

 private:
  uint32_t next(uint32_t n) { return static_cast<uint32_t>((*random_)() % n); }

  // Any byte but the newline, which outside brackets separates patterns.
  unsigned char ordinary_byte() {
    unsigned char c;
    do c = static_cast<unsigned char>(next(256));
    while (c == '\n');
    return c;
  }

  std::string literal(unsigned char c) {
    std::string out;
    if (std::string(".[\\*^$").find(static_cast<char>(c)) != std::string::npos) out += '\\';
    out += static_cast<char>(c);
    return out;
  }

  // A bracket expression's body for members: ']' first, '[' and '^' late, '-' last, so that no
  // member reads as an operator of the brackets.
  static std::string bracket_body(const std::vector<unsigned char>& members) {
    std::string head, middle, tail;
    for (unsigned char c : members) {
      if (c == ']') head += ']';
      if (c != ']' && c != '[' && c != '^' && c != '-') middle += static_cast<char>(c);
    }
    for (unsigned char c : {'[', '^', '-'}) {
      for (unsigned char m : members) {
        if (m == c) tail += static_cast<char>(c);
      }
    }
    return head + middle + tail;
  }

  std::string one_class(std::vector<unsigned char>* members) {
    members->clear();
    switch (next(5)) {
      case 0: {
        const unsigned char c = ordinary_byte();
        members->push_back(c);
        return literal(c);
      }
      case 1:
        for (int c = 0; c < 256; ++c) {
          if (c != '\n') members->push_back(static_cast<unsigned char>(c));
        }
        return ".";
      case 2: {
        // An alternation of two or three single bytes.
        std::string out = "\\(";
        const uint32_t count = 2 + next(2);
        for (uint32_t i = 0; i < count; ++i) {
          const unsigned char c = ordinary_byte();
          members->push_back(c);
          out += (i > 0 ? "\\|" : "") + literal(c);
        }
        return out + "\\)";
      }
      default: {
        // A bracket expression of 1 to 255 bytes (the newline among them at times), negated at
        // times: a few runs of bytes, or bytes strewn about; small ones are likelier.
        std::vector<bool> in(256, false);
        if (next(2) == 0) {
          for (uint32_t runs = 1 + next(4); runs > 0; --runs) {
            const uint32_t first = next(256);
            const uint32_t last = std::min(255u, first + (next(3) == 0 ? next(128) : next(12)));
            for (uint32_t c = first; c <= last; ++c) in[c] = true;
          }
        } else {
          const uint32_t size = next(3) == 0 ? 1 + next(255) : 1 + next(8);
          for (uint32_t i = 0; i < size; ++i) in[next(256)] = true;
        }
        std::vector<unsigned char> named;
        for (int c = 0; c < 256; ++c) {
          if (in[static_cast<size_t>(c)]) named.push_back(static_cast<unsigned char>(c));
        }
        const bool negated = next(4) == 0 && named.size() < 255;
        for (int c = 0; c < 256; ++c) {
          if (in[static_cast<size_t>(c)] != negated && c != '\n') {
            members->push_back(static_cast<unsigned char>(c));
          }
        }
        if (!negated && named.size() == 1 && named[0] == '^') return "\\^";
        if (members->empty()) members->push_back(static_cast<unsigned char>('\n'));
        return std::string(negated ? "[^" : "[") + bracket_body(named) + "]";
      }
    }
  }

  std::mt19937* random_;
};

// A random text of lines that hold windows of the classes, near misses of them and random bytes
// (NUL, the newline and bytes 128-255 among them); at times a window starts or ends the text.
std::string random_text(std::mt19937& random,
                        const std::vector<std::vector<unsigned char>>& classes) {
  auto window = [&] {
    std::string out;
    for (const auto& members : classes)
      out += static_cast<char>(members[random() % members.size()]);
    if (random() % 3 == 0) out[random() % out.size()] = static_cast<char>(random() % 256);
    return out;
  };
  std::string text;
  if (random() % 4 == 0) text += window();
  const size_t size = random() % 700;
  while (text.size() < size) {
    if (random() % 3 == 0) {
      text += window();
    } else {
      for (size_t n = random() % 70; n > 0; --n) {
        text += random() % 8 == 0 ? '\n' : static_cast<char>(random() % 256);
      }
    }
  }
  if (random() % 4 == 0) text += window();
  return text;
}

std::vector<int> all_levels() {
  std::vector<int> levels;
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    levels.push_back(level);
  }
  return levels;
}

TEST(ClassWindow, AgreesWithTheAutomaton) {
  std::mt19937 random(5);
  SequenceGenerator generator(&random);
  std::vector<std::vector<unsigned char>> classes;
  for (int round = 0; round < 300; ++round) {
    const int case_fold = round % 3 == 0;
    const int32_t max_length = round % 5 == 0 ? CLASS_WINDOW_MAX_LENGTH : round % 5 == 1 ? 2 : 8;
    const std::string pattern = generator.pattern(max_length, &classes);
    Built b(pattern, BASIC, case_fold);
    ClassWindow w;
    ASSERT_EQ(class_window_compile(&b.d, &w), 1) << printable(pattern);
    ASSERT_EQ(w.length, static_cast<int32_t>(classes.size())) << printable(pattern);
    for (int t = 0; t < 3; ++t) {
      const std::string text = random_text(random, classes);
      std::vector<char> storage(text.begin(), text.end());
      storage.push_back('#');
      char* const start = storage.data();
      char* const end = start + text.size();
      // The automaton's match ends, each scan starting where the last match ended, and the
      // lines it selects.
      std::vector<const char*> ends;
      for (char* p = start;;) {
        int backref = 0;
        char* r = dfa_scan(&b.d, p, end, 0, nullptr, &backref);
        ASSERT_EQ(backref, 0);
        ends.push_back(r);
        if (r == nullptr) break;
        p = r;
      }
      int64_t lines = 0;
      for (char* line = start; line < end;) {
        char* newline = line;
        while (newline < end && *newline != '\n') ++newline;
        int backref = 0;
        if (dfa_scan(&b.d, line, newline, 0, nullptr, &backref) != nullptr) ++lines;
        line = newline + 1;
      }
      const std::string what = "pattern \"" + printable(pattern) + "\" -i " +
                               std::to_string(case_fold) + " text \"" + printable(text) + "\"";
      for (int level : all_levels()) {
        set_vector_level(static_cast<VectorLevel>(level));
        std::vector<const char*> found;
        for (const char* p = start;;) {
          const char* r = class_window_find(&w, p, end);
          found.push_back(r);
          if (r == nullptr || found.size() > ends.size()) break;
          p = r;
        }
        ASSERT_EQ(found, ends) << what << " level " << level;
        ASSERT_EQ(class_window_count_lines(&w, start, end), lines) << what << " level " << level;
      }
      set_vector_level(vector_level_supported());
    }
  }
}

// A required factor: runs of classes that every match passes through, joined across
// concatenations and merged over alternatives, taken only when rare enough.
TEST(ClassWindow, FactorsOfLargerPatterns) {
  const struct {
    const char* pattern;
    unsigned long syntax;
    int32_t length;
    const char* line;  // a match, which holds a window
  } cases[] = {
      {"[a-z]+[0-9]{3}", EXTENDED, 4, "x123"},
      {"[A-Z][a-z]+ [0-9]{4}", EXTENDED, 6, "Ab 1234"},
      {"\\<[A-Z]{3}[0-9]", EXTENDED, 4, "ABC1"},        // a word test takes no byte
      {"(ab|cd)+[A-Z]{2}", EXTENDED, 4, "abcdXY"},      // [ac][bd][A-Z][A-Z]
      {"(ab|c)[0-9]{3}", EXTENDED, 4, "ab123"},         // [bc][0-9][0-9][0-9]
      {"[0-9]?[A-Z]{4}", EXTENDED, 4, "ABCD"},          // an optional class is no part of it
      {"(x[0-9]{4}|[0-9]{4}y)", EXTENDED, 5, "1234y"},  // [x0-9][0-9][0-9][0-9][0-9y]
      {"\\([A-Z]\\)\\1[0-9]\\{3\\}", BASIC, 3, "AA123"},
      {"[a-z]+[0-9]", EXTENDED, 0, ""},  // [a-z][0-9] would pass too many lines
      {"a.*b", EXTENDED, 0, ""},
      {"(QQ)*", EXTENDED, 0, ""},
  };
  for (const auto& c : cases) {
    Built b(c.pattern, c.syntax);
    ClassWindow w;
    EXPECT_EQ(class_window_factor(&b.d, &w) != 0, c.length != 0) << c.pattern;
    EXPECT_EQ(w.length, c.length) << c.pattern;
    if (c.length == 0) continue;
    const std::string line = c.line;
    EXPECT_NE(class_window_find(&w, line.data(), line.data() + line.size()), nullptr) << c.pattern;
  }
}

// Every line that the automaton selects holds a window of the pattern's required factor.
TEST(ClassWindow, FactorIsInEverySelectedLine) {
  std::mt19937 random(8);
  SequenceGenerator generator(&random);
  std::vector<unsigned char> alphabet;
  int taken = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string pattern = generator.loose_pattern(&alphabet);
    Built b(pattern, BASIC, round % 4 == 0);
    ClassWindow w;
    if (class_window_factor(&b.d, &w) == 0) continue;
    ++taken;
    for (int t = 0; t < 20; ++t) {
      std::string line;
      for (size_t n = random() % 40; n > 0; --n) {
        line += random() % 8 == 0 ? static_cast<char>(random() % 256)
                                  : static_cast<char>(alphabet[random() % alphabet.size()]);
      }
      std::replace(line.begin(), line.end(), '\n', ' ');
      std::vector<char> storage(line.begin(), line.end());
      storage.push_back('#');
      int backref = 0;
      char* const start = storage.data();
      if (dfa_scan(&b.d, start, start + line.size(), 0, nullptr, &backref) == nullptr) continue;
      EXPECT_NE(class_window_find(&w, start, start + line.size()), nullptr)
          << "pattern \"" << printable(pattern) << "\" line \"" << printable(line) << "\"";
    }
  }
  EXPECT_GT(taken, 40);
}

}  // namespace
}  // namespace dorv
