// Tests of the search loop and the line output: selection and -v stretches, the empty remainder
// after a final newline, prefixes, context and the "--" rule, buffer refills in the middle of
// lines and context, long lines, and the read- and write-error paths.
#include "io/search_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/search_options.h"
#include "base/vector_level.h"
#include "io/input_buffer.h"
#include "io/line_output.h"
#include "io/standard_output.h"
#include "matchers/matcher_table.h"

namespace dorv {
namespace {

// The needles the substring executor looks for; a line matches when it holds any of them.
std::vector<std::string> needles;

const char* line_start_before(const char* range, const char* p) {
  const void* newline = memrchr(range, '\n', static_cast<size_t>(p - range));
  return newline ? static_cast<const char*>(newline) + 1 : range;
}

char* line_end_after(char* p, char* end) {
  void* newline = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return newline ? static_cast<char*>(newline) + 1 : end;
}

// Finds the first line holding one of the needles. It stores a sentinel past the range as a real
// dialect does, so a range whose next byte is not writable shows up under the sanitizer.
char* find_needles(char* buffer, size_t size, char** line_end) {
  char* end = buffer + size;
  const char saved = *end;
  *end = '\n';
  char* first = nullptr;
  for (const std::string& needle : needles) {
    void* hit = memmem(buffer, size, needle.data(), needle.size());
    if (hit != nullptr && (first == nullptr || hit < first)) first = static_cast<char*>(hit);
  }
  *end = saved;
  if (first == nullptr) return nullptr;
  char* line = buffer + (line_start_before(buffer, first) - buffer);
  *line_end = line_end_after(first, end);
  return line;
}

// Finds the first empty line, as a pattern matching the empty line does: when the range ends with
// a newline, the empty remainder behind it counts as a match too.
char* find_empty_line(char* buffer, size_t size, char** line_end) {
  char* end = buffer + size;
  for (char* p = buffer;; p = line_end_after(p, end)) {
    if (p == end) {
      if (size == 0 || end[-1] != '\n') return nullptr;
      *line_end = end;
      return end;
    }
    if (*p == '\n') {
      *line_end = p + 1;
      return p;
    }
    if (std::memchr(p, '\n', static_cast<size_t>(end - p)) == nullptr) return nullptr;
  }
}

// Matches every line and, like a pattern matching the empty string, the empty range too. A loop
// that kept asking it again at the same place fails instead of hanging.
int calls_left = 0;
char* match_everything(char* buffer, size_t size, char** line_end) {
  if (--calls_left < 0) {
    ADD_FAILURE() << "the search loop does not advance";
    return nullptr;
  }
  *line_end = line_end_after(buffer, buffer + size);
  return buffer;
}

struct Options {
  int v = 0;      // invert_selection
  int32_t B = 0;  // context_before
  int32_t A = 0;  // context_after
  int n = 0;      // show_line_numbers
  int b = 0;      // show_byte_offsets
  int H = 0;      // show_file_names
  int q = 0;      // suppress_output
};

void apply(const Options& o) {
  search_options = SearchOptions{};
  search_options.invert_selection = o.v;
  search_options.context_before = o.B;
  search_options.context_after = o.A;
  search_options.show_line_numbers = o.n;
  search_options.show_byte_offsets = o.b;
  search_options.show_file_names = o.H;
  search_options.suppress_output = o.q;
}

struct Result {
  std::string out;
  std::string err;
  int64_t count;
};

std::string contents(FILE* file) {
  std::string text;
  std::rewind(file);
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

// Runs search_file on the descriptor with standard output and standard error caught.
Result search_captured(int descriptor) {
  std::fflush(stdout);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  const int64_t count = search_file(descriptor);
  output_flush();
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  return {contents(out), contents(err), count};
}

int file_with(const std::string& bytes) {
  char path[] = "/tmp/dorv_search_XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

Result search_text(const std::string& input) {
  const int fd = file_with(input);
  Result result = search_captured(fd);
  close(fd);
  return result;
}

class SearchLoopTest : public ::testing::Test {
 protected:
  // Every test starts as a fresh run does: an unallocated buffer, no group seen yet, no error.
  void SetUp() override {
    std::free(input_buffer.buffer_storage);
    input_buffer = InputBuffer{};
    group_seen = false;
    had_error = 0;
    output_error_reported = false;
    output_error_number = 0;
    program_name = "dorv";
    current_file_name = "in";
    execute_pattern = find_needles;
    needles = {"x"};
    calls_left = 1000;
    apply({});
  }
};

struct Case {
  const char* name;
  std::string input;
  ExecuteFn execute;
  std::string needle;
  Options options;
  std::string out;
  int64_t count;
};

TEST_F(SearchLoopTest, SmallInputs) {
  const Case cases[] = {
      {"empty input", "", find_needles, "a", {}, "", 0},
      {"empty input, -v", "", find_needles, "a", {.v = 1}, "", 0},
      {"one line per match", "aa aa\nb\naa\n", find_needles, "aa", {}, "aa aa\naa\n", 2},
      {"last line without newline",
       "a\nbb\nc",
       find_needles,
       "c",
       {.n = 1, .b = 1, .H = 1},
       "in:3:5:c",
       1},
      {"-v, no line matches", "a\nb\nc", find_needles, "z", {.v = 1}, "a\nb\nc", 3},
      {"-v, every line matches", "za\nzb\n", find_needles, "z", {.v = 1}, "", 0},
      {"-v stretches",
       "a\nz\nb\nc\nz\nd",
       find_needles,
       "z",
       {.v = 1, .n = 1},
       "1:a\n3:b\n4:c\n6:d",
       4},
      {"empty remainder is no line", "a\n\nb\n", find_empty_line, "", {}, "\n", 1},
      {"empty remainder is no line, -v", "a\n\nb\n", find_empty_line, "", {.v = 1}, "a\nb\n", 2},
      {"empty-string match after a last line without newline",
       "a\nb",
       match_everything,
       "",
       {},
       "a\nb",
       2},
      {"empty-string match, -v", "a\nb", match_everything, "", {.v = 1}, "", 0},
      {"empty-string match, final newline",
       "a\n\n",
       match_everything,
       "",
       {.n = 1},
       "1:a\n2:\n",
       2},
      {"-A 1, selected 1 and 2",
       "x1\nx2\nc\nd\n",
       find_needles,
       "x",
       {.A = 1, .n = 1},
       "1:x1\n2:x2\n3-c\n",
       2},
      {"-B 2, selected 1 and 5",
       "x1\n2\n3\n4\nx5\n6\n",
       find_needles,
       "x",
       {.B = 2, .n = 1},
       "1:x1\n--\n3-3\n4-4\n5:x5\n",
       2},
      {"-C 2, selected 3 and 6",
       "1\n2\nx3\n4\n5\nx6\n7\n8\n9\n10\n",
       find_needles,
       "x",
       {.B = 2, .A = 2, .n = 1},
       "1-1\n2-2\n3:x3\n4-4\n5-5\n6:x6\n7-7\n8-8\n",
       2},
      {"-A 1, groups apart",
       "x1\n2\n3\nx4\n5\n",
       find_needles,
       "x",
       {.A = 1},
       "x1\n2\n--\nx4\n5\n",
       2},
      {"no context, no separator", "x\na\nx\n", find_needles, "x", {}, "x\nx\n", 2},
      {"all prefixes on context",
       "ab\nxc\nd\n",
       find_needles,
       "x",
       {.B = 1, .A = 1, .n = 1, .b = 1, .H = 1},
       "in-1-0-ab\nin:2:3:xc\nin-3-6-d\n",
       1},
      {"-v with after-context",
       "a\nx\nx\nx\nb\n",
       find_needles,
       "x",
       {.v = 1, .A = 1, .n = 1},
       "1:a\n2-x\n--\n5:b\n",
       2},
      {"-v with before-context",
       "x\nx\na\nb\nx\nc",
       find_needles,
       "x",
       {.v = 1, .B = 1, .n = 1},
       "2-x\n3:a\n4:b\n5-x\n6:c",
       3},
      {"suppressed output with context",
       "x\na\nx\n",
       find_needles,
       "x",
       {.B = 1, .A = 1, .q = 1},
       "",
       2},
      {"suppressed output, -v counts lines",
       "a\nx\nb\nc",
       find_needles,
       "x",
       {.v = 1, .q = 1},
       "",
       3},
      {"line number after many empty lines",
       std::string(40000, '\n') + "x\n",
       find_needles,
       "x",
       {.n = 1},
       "40001:x\n",
       1},
      {"NUL bytes and long runs",
       std::string("a\0x\0\nb\n", 7),
       find_needles,
       "x",
       {.b = 1},
       std::string("0:a\0x\0\n", 7),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    execute_pattern = c.execute;
    needles = {c.needle};
    apply(c.options);
    const Result result = search_text(c.input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.count, c.count);
  }
}

TEST_F(SearchLoopTest, SuppressedOutputStillTracksContextState) {
  apply({.A = 3, .q = 1});
  const Result result = search_text("a\nx\nb\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.count, 1);
  EXPECT_TRUE(group_seen);
  EXPECT_EQ(after_lines_due, 3);
}

// Counts the lines find_needles selects in the range, noting that it was asked.
int count_calls = 0;
int64_t count_needle_lines(char* buffer, size_t size) {
  ++count_calls;
  int64_t count = 0;
  char* const end = buffer + size;
  char* line_end = nullptr;
  for (char* p = buffer; p < end; p = line_end) {
    if (find_needles(p, static_cast<size_t>(end - p), &line_end) == nullptr) break;
    ++count;
  }
  return count;
}

// The pattern's own count stands in for the loop only when no line is printed, under -v too (all
// lines but the matching ones), and leaves the count and the recorded state as the loop leaves
// them: with and without a final newline, and when every line or no line matches.
TEST_F(SearchLoopTest, PatternCountStandsInOnlyWhenNothingIsPrinted) {
  std::string mixed;
  for (int k = 0; k < 3000; ++k) mixed += k % 7 == 0 ? "a x\n" : "b\n";
  const std::string inputs[] = {mixed, mixed + "b", mixed + "a x", std::string(4000, 'x') + "\nx\n",
                                "b\n\nb"};
  const Options cases[] = {
      {.A = 2, .q = 1}, {.q = 1}, {.v = 1, .q = 1}, {.v = 1, .A = 1, .q = 1}, {},
      {.A = 1},         {.v = 1}};
  for (const std::string& input : inputs) {
    for (const Options& o : cases) {
      SCOPED_TRACE(testing::Message() << "-v" << o.v << " -A" << o.A << " -q" << o.q << " input of "
                                      << input.size() << " bytes");
      apply(o);
      count_pattern = nullptr;
      group_seen = false;
      const Result expected = search_text(input);
      const bool expected_group = group_seen;
      const int32_t expected_due = after_lines_due;
      count_pattern = count_needle_lines;
      count_calls = 0;
      group_seen = false;
      const Result result = search_text(input);
      count_pattern = nullptr;
      EXPECT_EQ(count_calls != 0, o.q != 0);
      EXPECT_EQ(result.out, expected.out);
      EXPECT_EQ(result.count, expected.count);
      EXPECT_EQ(group_seen, expected_group);
      EXPECT_EQ(after_lines_due, expected_due);
    }
  }
}

// Before-context that is never printed is not kept either: a huge -B under -c, -l, -L or -q
// leaves the buffer at its first size, where printed context keeps every line.
TEST_F(SearchLoopTest, SuppressedOutputKeepsNoBeforeContext) {
  std::string input;
  for (int k = 0; k < 20000; ++k) input += "line " + std::to_string(k) + "\n";
  input += "x\n";
  apply({.B = INT32_MAX, .q = 1});
  Result result = search_text(input);
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);

  SetUp();
  apply({.B = INT32_MAX});
  result = search_text(input);
  EXPECT_EQ(result.out, input);
  EXPECT_GT(input_buffer.keep_area_size, input.size() / 5);
}

// Ten-byte lines holding their own number: line k spans bytes (k-1)*10 .. k*10. The first read
// takes 32768 bytes, so it ends inside line 3277 and lines 1..3276 are searched before the refill.
std::string numbered_lines(int count) {
  std::string text;
  char line[16];
  for (int k = 1; k <= count; ++k) {
    std::snprintf(line, sizeof line, "%09d\n", k);
    text += line;
  }
  return text;
}

std::string numbered(int k, char separator) {
  char line[64];
  std::snprintf(line, sizeof line, "%d%c%d%c%09d\n", k, separator, (k - 1) * 10, separator, k);
  return line;
}

std::string numbered_run(int first, int last, int selected_a, int selected_b) {
  std::string text;
  for (int k = first; k <= last; ++k) {
    text += numbered(k, k == selected_a || k == selected_b ? ':' : '-');
  }
  return text;
}

TEST_F(SearchLoopTest, ContextAndNumbersContinueAcrossRefill) {
  const std::string input = numbered_lines(7000);
  struct {
    const char* name;
    std::vector<std::string> needles;
    Options options;
    std::string out;
  } cases[] = {
      {"numbers and offsets past the refill", {"000006000"}, {.n = 1, .b = 1}, numbered(6000, ':')},
      {"line split by the refill", {"000003277"}, {.n = 1, .b = 1}, numbered(3277, ':')},
      {"before-context from kept lines",
       {"000003278"},
       {.B = 3, .n = 1, .b = 1},
       numbered_run(3275, 3278, 3278, 0)},
      {"printed lines are not kept again",
       {"000003275", "000003279"},
       {.B = 3, .n = 1, .b = 1},
       numbered_run(3272, 3279, 3275, 3279)},
      {"separator after a dropped line",
       {"000003270", "000003279"},
       {.B = 3, .n = 1, .b = 1},
       numbered_run(3267, 3270, 3270, 0) + "--\n" + numbered_run(3276, 3279, 3279, 0)},
      {"after-context across the refill",
       {"000003275"},
       {.A = 3, .n = 1, .b = 1},
       numbered_run(3275, 3278, 3275, 0)},
      {"-v counts across the refill", {"0"}, {.v = 1, .q = 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    needles = c.needles;
    apply(c.options);
    const Result result = search_text(input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.count, c.options.v ? 0 : static_cast<int64_t>(c.needles.size()));
  }
}

TEST_F(SearchLoopTest, InputOfExactlyFourKeepAreas) {
  // 2048 lines of 16 bytes: 32768 bytes, one full read.
  std::string input;
  char line[32];
  for (int k = 1; k <= 2048; ++k) {
    std::snprintf(line, sizeof line, "line %010d\n", k);
    input += line;
  }
  ASSERT_EQ(input.size(), 32768u);
  needles = {"0000000001\n", "0000002048"};
  apply({.n = 1});
  Result result = search_text(input);
  EXPECT_EQ(result.out, "1:line 0000000001\n2048:line 0000002048\n");
  EXPECT_EQ(result.count, 2);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);

  // The same size with no final newline: the last line is the residue, searched at end of input.
  input.back() = 'x';
  needles = {"2048x"};
  result = search_text(input);
  EXPECT_EQ(result.out, "2048:line 0000002048x");
  EXPECT_EQ(result.count, 1);

  apply({.v = 1, .q = 1});
  needles = {"0000000007"};
  EXPECT_EQ(search_text(input).count, 2047);
}

TEST_F(SearchLoopTest, LongFirstLineIsOneLineAndLaterInputsRestartNumbers) {
  const std::string long_line = std::string(99999, 'a') + "x\n";
  apply({.A = 1, .n = 1, .b = 1});
  Result result = search_text(long_line + "x2\n");
  EXPECT_EQ(result.out, "1:0:" + long_line + "2:100001:x2\n");
  EXPECT_EQ(result.count, 2);
  EXPECT_EQ(input_buffer.keep_area_size, 32768u);
  EXPECT_EQ(input_buffer.buffer_size, 163840u);

  // A second input keeps the grown buffer; numbers and offsets restart, and with context on its
  // first group is set apart from the first input's lines.
  result = search_text("a\nx3\n");
  EXPECT_EQ(result.out, "--\n2:2:x3\n");
  EXPECT_EQ(input_buffer.keep_area_size, 32768u);
}

// Builds the expected output of a whole input from its lines: a line is printed when it is
// selected or lies within the context of a selected line, and "--" parts runs of printed lines
// that do not touch.
std::string expected_output(const std::string& input, const Options& o) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < input.size();) {
    const size_t newline = input.find('\n', at);
    const size_t end = newline == std::string::npos ? input.size() : newline + 1;
    lines.push_back(input.substr(at, end - at));
    at = end;
  }
  const int64_t count = static_cast<int64_t>(lines.size());
  std::vector<char> selected(lines.size()), shown(lines.size());
  for (int64_t i = 0; i < count; ++i) {
    selected[i] = (lines[i].find('x') != std::string::npos) != (o.v != 0);
    if (!selected[i]) continue;
    for (int64_t j = std::max<int64_t>(0, i - o.B); j <= std::min(count - 1, i + o.A); ++j) {
      shown[j] = 1;
    }
  }
  std::string out;
  int64_t offset = 0;
  int64_t last_shown = -1;
  for (int64_t i = 0; i < count; ++i) {
    if (shown[i]) {
      if (last_shown >= 0 && last_shown != i - 1 && (o.A != 0 || o.B != 0)) out += "--\n";
      const char separator = selected[i] ? ':' : '-';
      char prefix[64] = "";
      if (o.n != 0) {
        std::snprintf(prefix, sizeof prefix, "%" PRId64 "%c%" PRId64 "%c", i + 1, separator, offset,
                      separator);
      }
      out += prefix + lines[i];
      last_shown = i;
    }
    offset += static_cast<int64_t>(lines[i].size());
  }
  return out;
}

// Lines of mixed lengths, a few long enough to make the buffer grow, some holding the 'x' that
// the executor looks for.
std::string random_input(std::mt19937& rng) {
  std::string text;
  std::uniform_int_distribution<int> per_mille(0, 999);
  while (text.size() < 150000) {
    const size_t length = per_mille(rng) < 3 ? 20000 + rng() % 50000 : rng() % 60;
    std::string line(length, 'a');
    for (char& c : line) c = static_cast<char>('a' + rng() % 4);
    if (per_mille(rng) < 80 && length > 0) line[rng() % length] = 'x';
    text += line + '\n';
  }
  if (per_mille(rng) < 500) text.pop_back();
  return text;
}

// Line counts by vector rows of 16 bytes, at most 255 rows per tally, and a byte tail: every
// length around those steps, from any starting alignment, with newlines dense and sparse.
TEST(LineCount, CountsEveryNewlineAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string text(2 * 16 * 255 + 64, 'a');
  for (const int one_in : {1, 3, 40}) {
    for (char& c : text) c = rng() % one_in == 0 ? '\n' : 'a';
    for (size_t length : {0, 1, 15, 16, 17, 31, 33, 255, 4079, 4080, 4081, 4096, 8160, 8161}) {
      for (size_t offset = 0; offset < 16; ++offset) {
        const char* begin = text.data() + offset;
        const int64_t newlines = std::count(begin, begin + length, '\n');
        const bool unended = length != 0 && begin[length - 1] != '\n';
        EXPECT_EQ(count_lines(begin, begin + length), newlines + unended)
            << "length " << length << ", offset " << offset << ", one in " << one_in;
      }
    }
  }
}

TEST_F(SearchLoopTest, RandomInputsMatchTheLineModel) {
  std::mt19937 rng(20261222);
  const Options settings[] = {
      {.n = 1, .b = 1},
      {.B = 1, .n = 1, .b = 1},
      {.A = 2, .n = 1, .b = 1},
      {.B = 3, .A = 1, .n = 1, .b = 1},
      {.B = 40, .A = 40, .n = 1, .b = 1},
      {.v = 1, .n = 1, .b = 1},
      {.v = 1, .B = 2, .A = 1, .n = 1, .b = 1},
  };
  // Without prefixes a selected stretch is copied in runs, by the vector level's scan, or printed
  // line by line.
  const Options unprefixed[] = {{.v = 1}, {.v = 1, .B = 2, .A = 1}};
  for (int round = 0; round < 4; ++round) {
    const std::string input = random_input(rng);
    for (const Options& o : settings) {
      SCOPED_TRACE(testing::Message()
                   << "round " << round << " -v " << o.v << " -B " << o.B << " -A " << o.A);
      SetUp();
      apply(o);
      const Result result = search_text(input);
      EXPECT_EQ(result.out, expected_output(input, o));
    }
    for (const Options& o : unprefixed) {
      for (int level = -1; level <= static_cast<int>(VectorLevel::sse2); ++level) {
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " -v -B " << o.B << " -A " << o.A
                     << (level < 0 ? ", line by line" : ", in runs, ")
                     << (level < 0 ? "" : vector_level_name(static_cast<VectorLevel>(level))));
        SetUp();
        apply(o);
        copy_whole_lines = level >= 0;
        set_vector_level(static_cast<VectorLevel>(std::max(level, 0)));
        const Result result = search_text(input);
        copy_whole_lines = true;
        set_vector_level(vector_level_supported());
        EXPECT_EQ(result.out, expected_output(input, o));
      }
    }
  }
}

// The input with all but every nth 'x' turned into 'a', so that selected lines lie far apart.
std::string thinned(std::string input, int nth) {
  int seen = 0;
  for (char& c : input) {
    if (c == 'x' && ++seen % nth != 0) c = 'a';
  }
  return input;
}

// Large pieces, and small ones that bring the long lines in many reads without a newline. The
// writer sends a piece only once the pipe is empty, as a slow one does, so the refills are as
// uneven as the pieces. With selected lines far apart, many before-context lines are kept across
// refills and then dropped, and with a huge -B every line since the last printed one is kept.
TEST_F(SearchLoopTest, PipeDeliveringUnevenChunksMatchesTheLineModel) {
  std::mt19937 rng(7);
  const std::string dense = random_input(rng);
  const std::string sparse = thinned(dense, 25);
  const std::pair<const std::string*, Options> runs[] = {
      {&dense, {.B = 2, .A = 2, .n = 1, .b = 1}},
      {&sparse, {.B = 30, .A = 1, .n = 1, .b = 1}},
      {&sparse, {.B = 1000000000, .n = 1, .b = 1}},
  };
  for (const size_t largest_piece : {30000, 300}) {
    for (const auto& [input, o] : runs) {
      SCOPED_TRACE(testing::Message() << "pieces " << largest_piece << " -B " << o.B);
      SetUp();
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      const pid_t reader = getpid();
      const pid_t writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        for (size_t at = 0; at < input->size();) {
          // A reader that died leaves this child behind with a full pipe: it ends too.
          for (int waiting = 0; ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting > 0;) {
            if (getppid() != reader) _exit(1);
            usleep(10);
          }
          const size_t piece = std::min<size_t>(input->size() - at, 1 + rng() % largest_piece);
          if (write(ends[1], input->data() + at, piece) != static_cast<ssize_t>(piece)) _exit(1);
          at += piece;
        }
        _exit(0);
      }
      close(ends[1]);
      apply(o);
      const Result result = search_captured(ends[0]);
      close(ends[0]);
      int status = 0;
      waitpid(writer, &status, 0);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(result.out, expected_output(*input, o));
    }
  }
}

TEST_F(SearchLoopTest, ReadErrorIsReportedWithTheInputName) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const Result result = search_captured(directory);
  close(directory);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string("dorv: in: ") + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(result.count, 0);
  EXPECT_EQ(had_error, 1);
}

// Runs body in a child process with standard error going to a temporary file, so that a failed
// standard output does not disturb the test's own; body sets up standard output itself and
// returns the child's exit status. Gives the child's exit status (-1 when it did not exit) and
// what it wrote to standard error.
template <typename Body>
std::pair<int, std::string> in_child(Body body) {
  FILE* err = std::tmpfile();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fileno(err), 2);
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {-1, ""};
  return {WEXITSTATUS(status), contents(err)};
}

// Standard output on a full device: every printed line brings its own report and the search goes
// on to the end.
TEST_F(SearchLoopTest, WriteErrorIsReportedPerLineAndTheSearchGoesOn) {
  const auto [status, err] = in_child([] {
    dup2(open("/dev/full", O_WRONLY), 1);
    const int64_t count = search_file(file_with("x1\nb\nx2\n"));
    return count == 2 && had_error == 1 && output_error_reported ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const std::string message = std::string("dorv: writing output: ") + std::strerror(ENOSPC) + "\n";
  EXPECT_EQ(err, message + message);
}

// The stream's error indicator stays set after a failure, so a line written well later is still
// reported, and with the reason of the failure, not without one.
TEST_F(SearchLoopTest, LaterWriteReportsKeepTheReason) {
  const auto [status, err] = in_child([] {
    dup2(open("/dev/full", O_WRONLY), 1);
    int64_t count = search_file(file_with("x1\n"));
    dup2(open("/dev/null", O_WRONLY), 1);
    count += search_file(file_with("x2\n"));
    return count == 2 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const std::string message = std::string("dorv: writing output: ") + std::strerror(ENOSPC) + "\n";
  EXPECT_EQ(err, message + message);
}

// With SIGPIPE ignored a vanished reader shows as EPIPE, which no later write can overcome: one
// report, and the run ends at once with status 2.
TEST_F(SearchLoopTest, BrokenPipeIsReportedOnceAndEndsTheRun) {
  const auto [status, err] = in_child([] {
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0) return 3;
    close(ends[0]);
    dup2(ends[1], 1);
    search_file(file_with("x1\nx2\nx3\n"));
    return 1;
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, std::string("dorv: writing output: ") + std::strerror(EPIPE) + "\n");
}

}  // namespace
}  // namespace dorv
