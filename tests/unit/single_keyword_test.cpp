// Tests of the one-keyword searches at every vector level the machine has: the vector scans, the
// skip loop and its linear fallback against a plain reference, with and without folding, on texts
// holding NUL and bytes 128 to 255, with occurrences at the start, the end and around the scans'
// block boundaries. Each text lives in a heap block of exactly its size, so that in the sanitizer
// build any read outside it fails.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/vector_level.h"
#include "literal/literal_set.h"

namespace dorv {

namespace {

using std::string;

const unsigned char* lower_case_table() {
  static unsigned char table[256];
  for (int b = 0; b < 256; ++b)
    table[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return table;
}

struct SetDeleter {
  void operator()(LiteralSet* set) const { literal_set_free(set); }
};
using SetPtr = std::unique_ptr<LiteralSet, SetDeleter>;

SetPtr make_set(const string& keyword, const unsigned char* fold) {
  LiteralSet* set = literal_set_create(fold);
  EXPECT_EQ(literal_set_add(set, keyword.data(), keyword.size()), nullptr);
  EXPECT_EQ(literal_set_prepare(set), nullptr);
  return SetPtr(set);
}

// The start of the leftmost occurrence (bytes compared through fold), or -1.
ptrdiff_t reference_start(const string& keyword, const string& text, const unsigned char* fold) {
  for (size_t start = 0; start + keyword.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < keyword.size()) {
      auto a = static_cast<unsigned char>(keyword[i]);
      auto b = static_cast<unsigned char>(text[start + i]);
      if ((fold != nullptr ? fold[a] != fold[b] : a != b)) break;
      ++i;
    }
    if (i == keyword.size()) return static_cast<ptrdiff_t>(start);
  }
  return -1;
}

// The start found by literal_set_search in a block of exactly the text's size, or -1; checks the
// match record on the way.
ptrdiff_t search_start(LiteralSet* set, const string& text) {
  std::unique_ptr<char[]> block(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  LiteralMatch match{-7, nullptr, 12345};
  const char* p = literal_set_search(set, block.get(), text.size(), &match);
  if (p == nullptr) {
    EXPECT_EQ(match.keyword_index, -7);
    return -1;
  }
  EXPECT_EQ(match.keyword_index, 0);
  EXPECT_EQ(match.match_start, p);
  EXPECT_EQ(match.match_length, set->min_length);
  return p - block.get();
}

// Every level from portable up to the one the processor supports.
std::vector<VectorLevel> levels() {
  std::vector<VectorLevel> all;
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    all.push_back(static_cast<VectorLevel>(level));
  }
  return all;
}

// Runs check at every level, restoring the supported level afterwards.
template <typename Check>
void at_every_level(Check check) {
  for (VectorLevel level : levels()) {
    SCOPED_TRACE(vector_level_name(level));
    set_vector_level(level);
    check();
  }
  set_vector_level(vector_level_supported());
}

TEST(SingleKeyword, AgreesWithTheReferenceOnRandomTexts) {
  at_every_level([] {
    std::mt19937 random(17);
    const string alphabets[] = {"ab", string("a\0\x80\xFF", 4), "aAbBzZ", "abcdefghij \n"};
    for (int round = 0; round < 1500; ++round) {
      const string& alphabet = alphabets[round % 4];
      auto pick = [&] { return alphabet[random() % alphabet.size()]; };
      const bool fold = round % 3 == 0;
      string keyword(1 + random() % (round % 5 == 0 ? 70 : 6), 'a');
      for (char& c : keyword) c = pick();
      string text(random() % (round % 4 == 0 ? 1500 : 300), 'a');
      for (char& c : text) c = pick();
      for (int plant = random() % 3; plant > 0 && keyword.size() <= text.size(); --plant) {
        const size_t room = text.size() - keyword.size();
        text.replace(random() % 4 == 0 ? room : random() % (room + 1), keyword.size(), keyword);
      }
      const unsigned char* table = fold ? lower_case_table() : nullptr;
      SetPtr set = make_set(keyword, table);
      ASSERT_EQ(search_start(set.get(), text), reference_start(keyword, text, table))
          << "round " << round << ", keyword of " << keyword.size() << " bytes";
    }
  });
}

// One occurrence at every place of texts spanning a few of the vector scans' 64-end blocks, in
// a background that passes none of their byte tests, so that the scan, not the skip loop behind
// it, finds the occurrence, up to the last end of the text.
TEST(SingleKeyword, FindsAnOccurrenceAtEveryPlace) {
  at_every_level([] {
    for (const string keyword : {"q", "qz", "quokka", "zebrafish_quokka"}) {
      for (const unsigned char* table :
           {static_cast<const unsigned char*>(nullptr), lower_case_table()}) {
        SetPtr set = make_set(keyword, table);
        for (size_t length : {keyword.size(), size_t{63}, size_t{130}, size_t{200}}) {
          for (size_t at = 0; at + keyword.size() <= length; ++at) {
            string text(length, '.');
            text.replace(at, keyword.size(), keyword);
            SCOPED_TRACE(keyword + " at " + std::to_string(at) + " of " + std::to_string(length));
            ASSERT_EQ(search_start(set.get(), text), static_cast<ptrdiff_t>(at));
            text[at + keyword.size() - 1] = '.';
            ASSERT_EQ(search_start(set.get(), text), -1);
          }
        }
      }
    }
  });
}

// Texts where nearly every end passes the scans' byte tests and many candidates match far back
// before they fail: the vector scan gives up, the skip loop's verifications pile up work and the
// linear scan takes the rest. An occurrence planted anywhere is still found first.
TEST(SingleKeyword, RepetitiveTextsHandOverWithoutLosingTheOccurrence) {
  at_every_level([] {
    std::mt19937 random(3);
    const string keywords[] = {"b" + string(300, 'a'), "ab" + string(100, 'a'),
                               string(50, 'a') + "b" + string(50, 'a'), "abababababababac"};
    for (const string& keyword : keywords) {
      SetPtr set = make_set(keyword, nullptr);
      const string background = keyword.back() == 'c' ? "ab" : "a";
      for (int round = 0; round < 12; ++round) {
        string text;
        while (text.size() < 9000) text += background;
        const size_t at = round == 0   ? 0
                          : round == 1 ? text.size() - keyword.size()
                                       : random() % (text.size() - keyword.size());
        if (round < 11) text.replace(at, keyword.size(), keyword);
        SCOPED_TRACE("keyword of " + std::to_string(keyword.size()) + " bytes, at " +
                     std::to_string(at));
        ASSERT_EQ(search_start(set.get(), text), reference_start(keyword, text, nullptr));
      }
    }
  });
}

}  // namespace
}  // namespace dorv
