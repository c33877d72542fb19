// Fuzz target: the fixed-string dialect with some of -i, -w and -x. An input gives the pattern
// text (keywords separated by newlines) and a few lines; execute_fixed, called as the search loop
// calls it, must select exactly the lines that hold a keyword (-x: that are a keyword; -w: that
// hold a non-empty keyword with no word byte on either side), comparing bytes under ASCII case
// folding with -i.
#include <vector>

#include "base/search_options.h"
#include "fuzz_support.h"
#include "literal/literal_set.h"
#include "matchers/fixed_strings.h"
#include "matchers/matcher_table.h"

namespace dorv::fuzz {
namespace {

constexpr size_t kMaxPatternLength = 96;
constexpr size_t kMaxTextLength = 1024;

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

struct Case {
  bool ignore_case, whole_words, whole_lines, final_newline;
  std::string pattern;
  std::vector<std::string> lines;
};

// The pattern text's lines; a newline at its very end ends the last keyword and adds none.
std::vector<std::string> keywords_of(const std::string& pattern) {
  bool unused = false;
  std::vector<std::string> keywords = split_lines(pattern, &unused);
  if (keywords.size() > 1 && pattern.back() == '\n') keywords.pop_back();
  return keywords;
}

bool occurs_at(const Case& c, const std::string& line, size_t start, const std::string& keyword) {
  if (keyword.size() > line.size() - start) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    auto a = static_cast<unsigned char>(line[start + i]);
    auto b = static_cast<unsigned char>(keyword[i]);
    if (c.ignore_case) {
      if (a >= 'A' && a <= 'Z') a += 32;
      if (b >= 'A' && b <= 'Z') b += 32;
    }
    if (a != b) return false;
  }
  return true;
}

bool reference_selects(const Case& c, const std::vector<std::string>& keywords,
                       const std::string& line) {
  for (const std::string& keyword : keywords) {
    if (c.whole_lines) {
      if (keyword.size() == line.size() && occurs_at(c, line, 0, keyword)) return true;
      continue;
    }
    for (size_t start = 0; start <= line.size(); ++start) {
      if (!occurs_at(c, line, start, keyword)) continue;
      if (!c.whole_words) return true;
      const size_t end = start + keyword.size();
      if (!keyword.empty() &&
          (start == 0 || !is_word_byte(static_cast<unsigned char>(line[start - 1]))) &&
          (end == line.size() || !is_word_byte(static_cast<unsigned char>(line[end])))) {
        return true;
      }
    }
  }
  return false;
}

std::string describe(const Case& c) {
  return "pattern \"" + printable(c.pattern) + "\"" +
         describe_lines(c.ignore_case, c.whole_words, c.whole_lines, c.lines, c.final_newline);
}

}  // namespace
}  // namespace dorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dorv;
  using namespace dorv::fuzz;
  InputReader input(data, size);
  const uint8_t settings = input.byte();
  Case c;
  c.ignore_case = settings & 1;
  c.whole_words = (settings >> 1) & 1;
  c.whole_lines = (settings >> 2) & 1;
  c.final_newline = (settings >> 3) & 1;
  c.pattern = input.bytes(input.byte());
  if (c.pattern.size() > kMaxPatternLength) return -1;
  c.lines = split_lines(input.rest(kMaxTextLength), &c.final_newline);

  search_options = SearchOptions{};
  search_options.ignore_case = c.ignore_case;
  search_options.whole_words = c.whole_words;
  search_options.whole_lines = c.whole_lines;
  search_options.dialect_name = "fdorv";
  compile_fixed(c.pattern.data(), c.pattern.size());
  const std::string what = describe(c);
  const std::vector<bool> selected = selected_lines(execute_fixed, c.lines, c.final_newline, what);
  literal_set_free(search_literals);
  search_literals = nullptr;

  const std::vector<std::string> keywords = keywords_of(c.pattern);
  for (size_t i = 0; i < c.lines.size(); ++i) {
    if (selected[i] != reference_selects(c, keywords, c.lines[i])) {
      fail(std::string("execute_fixed ") + (selected[i] ? "selects" : "rejects") + " line " +
           std::to_string(i) + ": " + what);
    }
  }
  return 0;
}
