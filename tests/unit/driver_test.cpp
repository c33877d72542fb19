// The command front end's own pieces: program-name derivation, context counts, pattern-text
// assembly from -e and -f, the dialect lookup, and the diagnostics and checked allocation.
#include "front/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/search_options.h"
#include "front/driver_internal.h"
#include "matchers/matcher_table.h"

#if defined(__SANITIZE_ADDRESS__)
#define DORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The feature test
// needs its own nested #if because a preprocessor without __has_feature could not parse the call,
// even behind a defined() check in the same condition.
#define DORV_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef DORV_ADDRESS_SANITIZER
// The sanitizer's allocator aborts on an impossible size unless told to fail like the C
// library's; options given in ASAN_OPTIONS are read after these and add to them. The runtime
// finds this function by name, so it is visible. Failing, the allocator warns first.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
// No leading ^ here, since the allocator's warning comes before the message on standard error;
// only the end of the output is pinned.
constexpr char kExhaustedMessage[] = "dorv: memory exhausted\n$";
#else
// Both anchors together require the message to be the whole of standard error, with nothing before
// or after it.
constexpr char kExhaustedMessage[] = "^dorv: memory exhausted\n$";
#endif

namespace dorv {
namespace {

TEST(ProgramName, DerivedFromElementZeroInPlace) {
  struct Case {
    const char* element0;
    const char* changed;  // element 0 afterwards
    const char* name;
  };
  // The rows fix these rules: letters are lowered in the directories too, only the last backslash
  // becomes a slash, and .exe is cut in any case but only at the very end. So dir\sub\Tool.exe
  // keeps its first backslash and gives dir\sub/tool, while tool.exe.gz stays whole.
  const Case cases[] = {
      {"dorv", "dorv", "dorv"},
      {"C:\\BIN\\EDORV.EXE", "c:\\bin/edorv", "edorv"},
      {"/usr/local/bin/FDorv", "/usr/local/bin/fdorv", "fdorv"},
      {"tool.eXe", "tool", "tool"},
      {"tool.exe.gz", "tool.exe.gz", "tool.exe.gz"},
      {"a.b/tool", "a.b/tool", "tool"},
      {"dir\\sub\\Tool.exe", "dir\\sub/tool", "tool"},
      {"./bin/edorv", "./bin/edorv", "edorv"},
      {".EXE", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element0);
    // The function edits its argument in place, so it gets a writable copy; writing to the string
    // literal itself would be undefined.
    std::string element(c.element0);
    const char* name = derive_program_name(element.data());
    // Compared as C strings, because cutting .exe shortens the text inside the buffer while the
    // std::string keeps its old size.
    EXPECT_STREQ(element.c_str(), c.changed);
    EXPECT_STREQ(name, c.name);
    // The name must point into the caller's buffer, not at separate storage. The upper bound
    // includes the terminating NUL, which is where an empty name may point, as for .EXE.
    EXPECT_TRUE(name >= element.data() && name <= element.data() + std::strlen(element.data()));
  }
}

TEST(ContextCounts, DigitsAccumulateAndSaturate) {
  EXPECT_EQ(append_count_digit(0, 5), 5);
  EXPECT_EQ(append_count_digit(3, 5), 35);
  // 214748364 * 10 + 7 is exactly 2147483647, the largest value reached without clamping; the 8
  // two lines below would give 2147483648 and is clamped.
  EXPECT_EQ(append_count_digit(214748364, 7), INT32_MAX);
  EXPECT_EQ(append_count_digit(214748363, 9), 2147483639);
  EXPECT_EQ(append_count_digit(214748364, 8), INT32_MAX);
  // A saturated count has to stay saturated even for the digit 0, otherwise a longer number could
  // come out smaller.
  EXPECT_EQ(append_count_digit(INT32_MAX, 0), INT32_MAX);
  int32_t count = 0;
  // Nine nines still fit in 32 bits; the tenth saturates, and the remaining twenty must neither
  // wrap nor lower the count.
  for (int i = 0; i < 30; ++i) count = append_count_digit(count, 9);
  EXPECT_EQ(count, INT32_MAX);
}

TEST(ContextCounts, ArgumentConversion) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading blanks and one sign are accepted, conversion stops at the first other byte, and text
  // without digits gives 0. Values out of range clamp to the nearer limit, so 2147483648 becomes
  // INT32_MAX and -99999999999 becomes INT32_MIN.
  const Case cases[] = {
      {"5", 5},
      {"  12abc", 12},
      {"\t3", 3},
      {"+7", 7},
      {"-1", -1},
      {"-0", 0},
      {"", 0},
      {"x5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convert_count(c.text), c.value);
  }
}

// A file in the test's temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    path_ = testing::TempDir() + "driver_test_XXXXXX";
    // mkstemp overwrites the X's in path_ itself, so path() and the destructor's unlink both use
    // the final name.
    const int descriptor = mkstemp(path_.data());
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    close(descriptor);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::string text_of(const PatternText& pattern) {
  // Built from the length rather than up to a NUL, so that patterns holding NUL bytes compare in
  // full.
  return std::string(pattern.text, pattern.length);
}

TEST(PatternAssembly, ExpressionsAreSeparatedByNewlines) {
  PatternText pattern;
  append_expression(&pattern, "a");
  EXPECT_EQ(text_of(pattern), "a");
  EXPECT_EQ(pattern.text[pattern.length], '\0');
  append_expression(&pattern, "b");
  // An empty expression still counts as a pattern: its separator stays, turning "a\nb" into
  // "a\nb\n".
  append_expression(&pattern, "");
  EXPECT_EQ(text_of(pattern), std::string("a\nb\n"));
  EXPECT_EQ(pattern.text[pattern.length], '\0');
  EXPECT_EQ(pattern.given, 1);
  // The text is a malloc-family buffer that the caller has to free.
  std::free(pattern.text);
}

TEST(PatternAssembly, PatternFiles) {
  struct Case {
    const char* name;
    std::vector<const char*> expressions;  // -e arguments before the file
    std::string contents;
    std::string text;
  };
  // The expected texts amount to a separator after any earlier text, then the contents, then one
  // trailing newline dropped. After -e a, an empty file thus gives "a\n" less its newline, "a",
  // whereas a lone newline gives "a\n\n" less one, "a\n".
  const Case cases[] = {
      {"empty file alone", {}, "", ""},
      {"empty file after -e", {"a"}, "", "a"},
      {"one pattern after -e", {"a"}, "b\n", "a\nb"},
      // The separator fills the capacity of 4; the file is still read.
      {"separator fills capacity", {"abc"}, "xyz", "abc\nxyz"},
      {"two trailing newlines", {}, "p\n\n", "p\n"},
      {"lone newline after -e", {"a"}, "\n", "a\n"},
      {"no trailing newline", {}, "p\nq", "p\nq"},
      {"NUL bytes kept", {}, std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {"many capacity doublings",
       {"x"},
       std::string(100000, 'k') + "\n",
       "x\n" + std::string(100000, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.contents);
    PatternText pattern;
    for (const char* e : c.expressions) append_expression(&pattern, e);
    append_pattern_file(&pattern, file.path());
    EXPECT_EQ(text_of(pattern), c.text);
    // Set even when the file added nothing, so a length of 0 alone does not mean that no pattern
    // was supplied.
    EXPECT_EQ(pattern.given, 1);
    std::free(pattern.text);
  }
}

TEST(PatternAssembly, FileThenExpressionThenFile) {
  TempFile first("x\n");
  TempFile second("y\nz\n");
  PatternText pattern;
  append_pattern_file(&pattern, first.path());
  append_expression(&pattern, "e");
  append_pattern_file(&pattern, second.path());
  // The first file's own final newline is dropped before the separator for e goes in, so no empty
  // pattern appears between x and e.
  EXPECT_EQ(text_of(pattern), "x\ne\ny\nz");
  std::free(pattern.text);
}

TEST(PatternAssembly, StandardInputIsDash) {
  // Runs in a child process so that replacing standard input leaves the test runner's alone. The
  // write end is closed first, or the read would never see the end of input. The result goes to
  // standard error, the stream a death test matches, and status 3 tells a failed setup from a
  // wrong result.
  EXPECT_EXIT(
      {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) _exit(3);
        const char data[] = "one\ntwo\n";
        if (write(pipe_ends[1], data, sizeof data - 1) != sizeof data - 1) _exit(3);
        close(pipe_ends[1]);
        dup2(pipe_ends[0], STDIN_FILENO);
        PatternText pattern;
        append_expression(&pattern, "zero");
        append_pattern_file(&pattern, "-");
        // Standard input stays open for the search: a second "-" finds it at its end.
        append_pattern_file(&pattern, "-");
        std::fprintf(stderr, "[%.*s]", static_cast<int>(pattern.length), pattern.text);
        _exit(0);
      },
      testing::ExitedWithCode(0), "^\\[zero\none\ntwo\\]$");
}

TEST(PatternAssembly, UnopenableOrUnreadableFileIsFatal) {
  program_name = "dorv";
  PatternText pattern;
  EXPECT_EXIT(append_pattern_file(&pattern, "/nonexistent-dir/p"), testing::ExitedWithCode(2),
              "^dorv: /nonexistent-dir/p: No such file or directory\n$");
  // A directory can be opened for reading but not read, so this reaches the read failure, where
  // the case above fails at the open.
  EXPECT_EXIT(append_pattern_file(&pattern, "/"), testing::ExitedWithCode(2),
              "^dorv: /: Is a directory\n$");
}

TEST(DialectChoice, ExactNamesOnly) {
  ASSERT_TRUE(choose_dialect("default"));
  // Kept to show that a failed lookup leaves the previously installed pair untouched.
  const CompileFn installed_compile = compile_pattern;
  const ExecuteFn installed_execute = execute_pattern;
  EXPECT_NE(installed_compile, nullptr);
  EXPECT_NE(installed_execute, nullptr);
  // Near misses by letter case, by a trailing space and by being empty, besides names that are
  // simply unknown.
  for (const char* name : {"Default", "DORV", "mytool", "", "fdorv "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(choose_dialect(name));
    EXPECT_EQ(compile_pattern, installed_compile);
    EXPECT_EQ(execute_pattern, installed_execute);
  }
  ASSERT_TRUE(choose_dialect("fdorv"));
  // The walk has no end test, so it relies on the table holding a row named fdorv.
  const Matcher* row = matcher_table;
  while (std::strcmp(row->name, "fdorv") != 0) ++row;
  EXPECT_EQ(compile_pattern, row->compile);
  EXPECT_EQ(execute_pattern, row->execute);
}

TEST(Diagnostics, ReportsWithAndWithoutErrorNumber) {
  program_name = "dorv";
  // Cleared before each report so that the check after it proves this very call set the flag.
  had_error = 0;
  testing::internal::CaptureStderr();
  report_error("plain", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorv: plain\n");
  EXPECT_EQ(had_error, 1);
  had_error = 0;
  testing::internal::CaptureStderr();
  report_error("file", ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorv: file: No such file or directory\n");
  EXPECT_EQ(had_error, 1);
  EXPECT_EXIT(report_fatal("bad pattern", 0), testing::ExitedWithCode(2), "^dorv: bad pattern\n$");
}

// A count line lost in a flush that failed before the exit leaves nothing for the exit's own flush
// to fail on; the report at exit still gives the failure's reason.
TEST(Diagnostics, ExitCheckKeepsTheReasonOfAnEarlierFailure) {
  program_name = "dorv";
  // Writing to /dev/full fails with ENOSPC, and errno is zeroed first so the reason can only come
  // from this sequence. Standard output then moves to /dev/null, where the flush at exit succeeds;
  // the status must still be 2 although exit_process is given 0.
  EXPECT_EXIT(
      {
        output_error_reported = false;
        output_error_number = 0;
        dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        errno = 0;
        std::printf("1\n");
        std::fflush(stdout);
        output_failed();
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        exit_process(0);
      },
      testing::ExitedWithCode(2), "^dorv: writing output: No space left on device\n$");
}

TEST(Diagnostics, SizeZeroIsNeverExhaustion) {
  // malloc(0) may return null without having failed, so a null result for size 0 must not end the
  // process.
  std::free(alloc_or_exit(0));
  std::free(resize_or_exit(nullptr, 0));
  void* block = resize_or_exit(nullptr, 16);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  block = resize_or_exit(block, 4096);
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  // The old pointer is not used after this call; free takes the result whether it is null or a
  // block.
  std::free(resize_or_exit(block, 0));
}

TEST(Diagnostics, ExhaustionIsFatal) {
  program_name = "dorv";
  // With a 64-bit size_t this is 2^63 - 1 bytes, more than any address space can supply, so the
  // failure does not depend on the machine's memory.
  const size_t impossible = SIZE_MAX / 2;
  EXPECT_EXIT(alloc_or_exit(impossible), testing::ExitedWithCode(2), kExhaustedMessage);
  EXPECT_EXIT(resize_or_exit(nullptr, impossible), testing::ExitedWithCode(2), kExhaustedMessage);
}

TEST(Diagnostics, NewHandlerReportsExhaustion) {
  program_name = "dorv";
  // Calling the installed handler directly checks it without a real shortage. It must not return:
  // operator new retries after a handler returns, so a returning one would loop forever.
  EXPECT_EXIT(
      {
        install_memory_handler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(2), kExhaustedMessage);
#ifndef DORV_ADDRESS_SANITIZER
  // The sanitizer's operator new reports exhaustion itself and never calls the handler.
  EXPECT_EXIT(
      {
        install_memory_handler();
        void* volatile block = ::operator new(SIZE_MAX / 2);
        std::printf("%p", block);
      },
      testing::ExitedWithCode(2), kExhaustedMessage);
#endif
}

TEST(Entry, NoElementZeroIsAUsageError) {
  // With a count of 0 the vector still ends in a null pointer, so element 0 is null and there is
  // no name to derive. The expected text has no $ at its end, so only the beginning of the usage
  // message is pinned.
  char* empty_vector[] = {nullptr};
  // The usage text goes to standard output; send it where the death test can see it.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        dorvmain(0, empty_vector);
      },
      testing::ExitedWithCode(2), "^\nZAQ dorv version 2.0\n\nUsage: dorv \\[-\\[\\[AB\\] ");
}

}  // namespace
}  // namespace dorv
