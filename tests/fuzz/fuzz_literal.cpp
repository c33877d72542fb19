// Fuzz target: the literal set against a straightforward search. An input gives a fold table
// (none, ASCII case folding, or one that merges a few bytes), up to 15 keywords of any bytes and a
// text; every vector level the processor has builds the set, and searches of the whole text and
// of stretches cut from it, each in storage of exactly its size, must find the leftmost occurrence,
// the longest at that start and the first keyword added with that text.
#include <cstring>
#include <memory>
#include <vector>

#include "base/vector_level.h"
#include "fuzz_support.h"
#include "literal/literal_set.h"

namespace dorv::fuzz {
namespace {

// Keeps each unit fast: keywords up to this long, text up to this long.
constexpr size_t kMaxKeywordLength = 300;
constexpr size_t kMaxTextLength = 4096;

struct Expected {
  bool found = false;
  size_t start = 0;
  size_t length = 0;
  size_t index = 0;
};

// Every start from the left; at a start, the longest keyword that fits, the first added among
// keywords of that length (they are equal there after folding).
Expected reference_search(const std::vector<std::string>& keywords, const unsigned char* fold,
                          const char* text, size_t size) {
  auto same = [fold](char a, char b) {
    auto x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    return fold != nullptr ? fold[x] == fold[y] : x == y;
  };
  for (size_t start = 0; start <= size; ++start) {
    Expected best;
    for (size_t k = 0; k < keywords.size(); ++k) {
      const std::string& keyword = keywords[k];
      if (keyword.size() > size - start || (best.found && keyword.size() <= best.length)) continue;
      size_t i = 0;
      while (i < keyword.size() && same(text[start + i], keyword[i])) ++i;
      if (i == keyword.size()) best = Expected{true, start, keyword.size(), k};
    }
    if (best.found) return best;
  }
  return Expected{};
}

std::string describe(const std::vector<std::string>& keywords, int fold_mode,
                     const std::string& text, size_t from, size_t size) {
  std::string out = "fold mode " + std::to_string(fold_mode) + ", keywords";
  for (const std::string& keyword : keywords) out += " \"" + printable(keyword) + "\"";
  out += ", text \"" + printable(text) + "\", stretch " + std::to_string(from) + "+" +
         std::to_string(size) + ", vector level " + vector_level_name(vector_level());
  return out;
}

void check_search(LiteralSet* set, const std::vector<std::string>& keywords,
                  const unsigned char* fold, int fold_mode, const std::string& text, size_t from,
                  size_t size) {
  // Storage of exactly the stretch's size, so that AddressSanitizer sees any read outside it.
  std::unique_ptr<char[]> stretch(new char[size == 0 ? 1 : size]);
  std::memcpy(stretch.get(), text.data() + from, size);
  const Expected expected = reference_search(keywords, fold, stretch.get(), size);
  LiteralMatch match{-7, nullptr, 0};
  const char* found = literal_set_search(set, stretch.get(), size, &match);
  if (!expected.found) {
    if (found != nullptr)
      fail("found an occurrence where there is none: " +
           describe(keywords, fold_mode, text, from, size));
    if (match.keyword_index != -7) fail("match filled without an occurrence");
    return;
  }
  if (found == nullptr)
    fail("missed an occurrence: " + describe(keywords, fold_mode, text, from, size));
  const auto start = static_cast<size_t>(found - stretch.get());
  if (start != expected.start || match.match_start != found ||
      match.match_length != expected.length ||
      match.keyword_index != static_cast<int32_t>(expected.index)) {
    fail("found start " + std::to_string(start) + " length " + std::to_string(match.match_length) +
         " keyword " + std::to_string(match.keyword_index) + ", expected start " +
         std::to_string(expected.start) + " length " + std::to_string(expected.length) +
         " keyword " + std::to_string(expected.index) + ": " +
         describe(keywords, fold_mode, text, from, size));
  }
}

}  // namespace
}  // namespace dorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dorv;
  using namespace dorv::fuzz;
  InputReader input(data, size);

  // Fold table: none, ASCII upper to lower case, or a few bytes merged into one representative
  // each (a table of the same kind: every byte maps to a byte that maps to itself).
  const int fold_mode = input.byte() % 3;
  unsigned char table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b);
  if (fold_mode == 1) {
    for (int b = 'A'; b <= 'Z'; ++b) table[b] = static_cast<unsigned char>(b + 32);
  } else if (fold_mode == 2) {
    const int pairs = input.byte() % 5;
    for (int i = 0; i < pairs; ++i) {
      const unsigned char keep = table[input.byte()], merged = table[input.byte()];
      for (unsigned char& entry : table) {
        if (entry == merged) entry = keep;
      }
    }
  }
  const unsigned char* fold = fold_mode == 0 ? nullptr : table;

  std::vector<std::string> keywords(input.byte() % 16);
  for (std::string& keyword : keywords) {
    // Mostly short keywords; a length byte of 250 or more asks for a long one.
    const uint8_t length = input.byte();
    keyword = input.bytes(length < 250 ? length % 24 : kMaxKeywordLength - (255 - length) * 7);
  }
  const std::string text = input.rest(kMaxTextLength);

  const VectorLevel supported = vector_level_supported();
  for (int level = 0; level <= static_cast<int>(supported); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    LiteralSet* set = literal_set_create(fold);
    if (set == nullptr) fail("literal_set_create failed");
    for (const std::string& keyword : keywords) {
      if (literal_set_add(set, keyword.data(), keyword.size()) != nullptr) fail("add failed");
    }
    if (literal_set_prepare(set) != nullptr) fail("prepare failed");
    // The whole text, and stretches that cut a few bytes off either end.
    const size_t n = text.size();
    check_search(set, keywords, fold, fold_mode, text, 0, n);
    for (size_t cut = 1; cut <= 3 && cut <= n; ++cut) {
      check_search(set, keywords, fold, fold_mode, text, cut, n - cut);
      check_search(set, keywords, fold, fold_mode, text, 0, n - cut);
    }
    literal_set_free(set);
  }
  set_vector_level(supported);
  return 0;
}
