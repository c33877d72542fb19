// Option scanner: clusters, arguments, operand permutation, "--", the ordering modes and the
// two messages.
#include "front/option_scanner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dorv {
namespace {

// A letter alone is a flag and a letter followed by ':' takes a required argument, so "-A5" yields
// 'A' with "5". The digits are plain flags: "-12" comes back as '1' and then '2', not as a number.
constexpr char driver_letters[] = "0123456789A:B:CEFGVX:bce:f:hiLlnqsvwxy";

// A mutable argument vector, as the process receives it.
class Vector {
 public:
  Vector(std::initializer_list<const char*> elements) {
    for (const char* e : elements) texts_.emplace_back(e);
    // Pointers are taken only after all the texts are stored: a growing vector moves its strings,
    // and a short string's bytes can move with it, which would leave earlier pointers dangling.
    for (std::string& t : texts_) pointers_.push_back(t.data());
    // The closing null mirrors the process argument vector and is not counted by argc().
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  // Reads through the pointers, because the scanner permutes those; texts_ keeps the original
  // order throughout.
  std::vector<std::string> order() const {
    std::vector<std::string> result;
    for (int i = 0; i < argc(); ++i) result.emplace_back(pointers_[i]);
    return result;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

class OptionScannerTest : public ::testing::Test {
 protected:
  // The scanner keeps its state in globals that outlive a test. Index 0 requests a fresh scan, and
  // the environment variable must be absent because its mere presence switches off operand
  // permutation.
  void SetUp() override {
    unsetenv("POSIXLY_CORRECT");
    scan_index = 0;
    report_option_errors = 1;
  }
  void TearDown() override { unsetenv("POSIXLY_CORRECT"); }

  int next(Vector& v, const char* letters = driver_letters) {
    return scan_options(v.argc(), v.argv(), letters);
  }
};

using Order = std::vector<std::string>;

TEST_F(OptionScannerTest, EmptyVectorEndsAtOnce) {
  Vector v{"dorv"};
  EXPECT_EQ(next(v), -1);
  // Index 0 holds the program name, so scanning ends at 1, which here equals argc.
  EXPECT_EQ(scan_index, 1);
}

TEST_F(OptionScannerTest, OperandsBeforeOptionAreMovedBehindIt) {
  Vector v{"dorv", "pat", "file", "-i"};
  EXPECT_EQ(next(v), 'i');
  // The index is past "-i", while the skipped operands are remembered as the half-open range [1,
  // 3).
  EXPECT_EQ(scan_index, 4);
  EXPECT_EQ(operands_start, 1);
  EXPECT_EQ(operands_end, 3);
  // The rotation is lazy: nothing has moved yet.
  EXPECT_EQ(v.order(), (Order{"dorv", "pat", "file", "-i"}));
  EXPECT_EQ(next(v), -1);
  // The final call swaps the two operands with the option after them and steps back over them: 4 -
  // 2 = 2, the first operand.
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(v.order(), (Order{"dorv", "-i", "pat", "file"}));
}

TEST_F(OptionScannerTest, DoubleDashEndsOptionsAndKeepsOperandOrder) {
  Vector v{"dorv", "foo", "--", "bar"};
  EXPECT_EQ(next(v), -1);
  // The "--" is consumed as if it were an option and moved ahead of "foo", so index 2 is the first
  // operand.
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(v.order(), (Order{"dorv", "--", "foo", "bar"}));

  Vector last{"dorv", "-i", "--"};
  scan_index = 0;
  EXPECT_EQ(next(last), 'i');
  EXPECT_EQ(next(last), -1);
  EXPECT_EQ(scan_index, 3);
}

TEST_F(OptionScannerTest, InterleavedOperandsKeepTheirOrder) {
  Vector v{"dorv", "a", "-i", "b", "-e", "pat", "c", "--", "-n", "d"};
  EXPECT_EQ(next(v), 'i');
  EXPECT_EQ(next(v), 'e');
  EXPECT_STREQ(option_argument, "pat");
  EXPECT_EQ(next(v), -1);
  // Four elements are consumed after the program name: "-i", "-e", "pat" and "--". The operands
  // therefore start at 5, and "-n" is among them because it follows "--".
  EXPECT_EQ(scan_index, 5);
  EXPECT_EQ(v.order(), (Order{"dorv", "-i", "-e", "pat", "--", "a", "b", "c", "-n", "d"}));
}

TEST_F(OptionScannerTest, LoneDashIsAnOperand) {
  Vector v{"dorv", "-", "-n", "x"};
  EXPECT_EQ(next(v), 'n');
  EXPECT_EQ(next(v), -1);
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(v.order(), (Order{"dorv", "-n", "-", "x"}));
}

TEST_F(OptionScannerTest, ClusterAdvancesIndexOnlyWhenUsedUp) {
  Vector v{"dorv", "-in", "-12"};
  EXPECT_EQ(next(v), 'i');
  // The index stays on "-in" while 'n' is still unread; a caller cannot take it as the next
  // element until the cluster is used up.
  EXPECT_EQ(scan_index, 1);
  EXPECT_EQ(next(v), 'n');
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(next(v), '1');
  EXPECT_EQ(next(v), '2');
  EXPECT_EQ(next(v), -1);
  EXPECT_EQ(scan_index, 3);
}

TEST_F(OptionScannerTest, RequiredArgumentForms) {
  struct Case {
    std::vector<const char*> elements;
    std::vector<int> options;  // the options before the one with the argument
    int option;
    const char* argument;
  };
  const Case cases[] = {
      {{"-A5"}, {}, 'A', "5"},       {{"-A", "5"}, {}, 'A', "5"},
      {{"-e", "-x"}, {}, 'e', "-x"}, {{"-e", "--"}, {}, 'e', "--"},
      {{"-e", ""}, {}, 'e', ""},     {{"-ie", "pat"}, {'i'}, 'e', "pat"},
      {{"-nB2"}, {'n'}, 'B', "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements[0]);
    std::vector<std::string> texts{"dorv"};
    for (const char* e : c.elements) texts.emplace_back(e);
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());
    // Each case has its own argument vector, so the scan has to restart before the first call.
    scan_index = 0;
    for (int o : c.options) {
      EXPECT_EQ(scan_options(argc, argv.data(), driver_letters), o);
      // Flags leave the argument null, which is how a caller tells no argument from the empty one
      // in the {"-e", ""} case.
      EXPECT_EQ(option_argument, nullptr);
    }
    EXPECT_EQ(scan_options(argc, argv.data(), driver_letters), c.option);
    ASSERT_NE(option_argument, nullptr);
    EXPECT_STREQ(option_argument, c.argument);
    // Attached or separate, the argument is consumed along with its option. Even "--" after "-e"
    // is taken as text and does not end the options.
    EXPECT_EQ(scan_index, argc);
    EXPECT_EQ(scan_options(argc, argv.data(), driver_letters), -1);
    EXPECT_EQ(option_argument, nullptr);
  }
}

TEST_F(OptionScannerTest, MissingArgumentIsReported) {
  Vector v{"/usr/bin/dorv", "-n", "-e"};
  EXPECT_EQ(next(v), 'n');
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(v), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "/usr/bin/dorv: option requires an argument -- e\n");
  // The return value only says that something failed; the letter concerned is reported here.
  EXPECT_EQ(failed_option, 'e');
  EXPECT_EQ(next(v), -1);

  // A leading ':' in the option string makes the result ':'.
  Vector w{"dorv", "-a"};
  scan_index = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(w, ":a:"), ':');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorv: option requires an argument -- a\n");
  EXPECT_EQ(failed_option, 'a');
}

TEST_F(OptionScannerTest, IllegalOptionsAreReportedAndTheClusterGoesOn) {
  Vector v{"dorv", "-kn", "--foo", "-:"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(v), '?');
  EXPECT_EQ(failed_option, 'k');
  EXPECT_EQ(next(v), 'n');
  // "--foo" is not exactly "--", so it is read as a cluster whose first letter is '-'.
  EXPECT_EQ(next(v), '?');
  EXPECT_EQ(failed_option, '-');
  // The rest of the cluster is scanned as short options: -f takes "oo" as its argument.
  EXPECT_EQ(next(v), 'f');
  EXPECT_STREQ(option_argument, "oo");
  // ':' is never an option letter, although it stands in the option string.
  EXPECT_EQ(next(v), '?');
  EXPECT_EQ(failed_option, ':');
  EXPECT_EQ(next(v), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dorv: illegal option -- k\n"
            "dorv: illegal option -- -\n"
            "dorv: illegal option -- :\n");
}

TEST_F(OptionScannerTest, MessagesCanBeSilenced) {
  report_option_errors = 0;
  Vector v{"dorv", "-k", "-e"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(v), '?');
  EXPECT_EQ(next(v), '?');
  // Silencing affects only the message: the result and the failed letter are still set.
  EXPECT_EQ(failed_option, 'e');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(OptionScannerTest, PosixlyCorrectStopsAtFirstOperand) {
  // An empty value counts as well as "1": being set is what matters.
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    setenv("POSIXLY_CORRECT", value, 1);
    Vector v{"dorv", "pat", "-i", "file"};
    scan_index = 0;
    EXPECT_EQ(next(v), -1);
    EXPECT_EQ(scan_index, 1);
    EXPECT_EQ(v.order(), (Order{"dorv", "pat", "-i", "file"}));
  }
  Vector w{"dorv", "-n", "--", "-i"};
  scan_index = 0;
  EXPECT_EQ(next(w), 'n');
  EXPECT_EQ(next(w), -1);
  // Stopping at operands does not stop "--" from being consumed, so the index is 3, not 2.
  EXPECT_EQ(scan_index, 3);
}

TEST_F(OptionScannerTest, PlusPrefixStopsAtFirstOperand) {
  Vector v{"dorv", "-a", "pat", "-b"};
  EXPECT_EQ(next(v, "+ab"), 'a');
  EXPECT_EQ(next(v, "+ab"), -1);
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(argument_ordering, ORDER_STOP_AT_OPERAND);
}

TEST_F(OptionScannerTest, MinusPrefixReturnsOperandsInOrder) {
  Vector v{"dorv", "x", "-ab", "y", "-", "--", "-a"};
  // In this mode an operand is returned as the value 1 with its text as the argument, and nothing
  // is permuted.
  EXPECT_EQ(next(v, "-ab:"), 1);
  EXPECT_STREQ(option_argument, "x");
  EXPECT_EQ(next(v, "-ab:"), 'a');
  EXPECT_EQ(next(v, "-ab:"), 'b');
  // Here "y" is the required argument of 'b', so it is not also returned as an operand.
  EXPECT_STREQ(option_argument, "y");
  EXPECT_EQ(next(v, "-ab:"), 1);
  EXPECT_STREQ(option_argument, "-");
  EXPECT_EQ(next(v, "-ab:"), -1);
  EXPECT_EQ(scan_index, 6);
  EXPECT_EQ(v.order(), (Order{"dorv", "x", "-ab", "y", "-", "--", "-a"}));
}

TEST_F(OptionScannerTest, PrefixesCombineWithLeadingColon) {
  Vector v{"dorv", "-a"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(v, "+:a:"), ':');
  // Ends the first capture, since only one stderr capture may be active at a time.
  testing::internal::GetCapturedStderr();
  // The ':' after the prefix is not an option letter either.
  Vector w{"dorv", "-:"};
  scan_index = 0;
  testing::internal::CaptureStderr();
  // The leading ':' changes the result for a missing argument only; an illegal letter still gives
  // '?'.
  EXPECT_EQ(next(w, "-:a:"), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorv: illegal option -- :\n");
}

TEST_F(OptionScannerTest, OptionalArgumentIsOnlyAttached) {
  Vector v{"dorv", "-afoo", "-a", "bar", "-ba"};
  EXPECT_EQ(next(v, "a::b"), 'a');
  EXPECT_STREQ(option_argument, "foo");
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(next(v, "a::b"), 'a');
  // With "a::" a separate element is never taken, so "bar" stays an operand and is moved to the
  // end: 5 - 1 = 4 is its final index.
  EXPECT_EQ(option_argument, nullptr);
  EXPECT_EQ(scan_index, 3);
  EXPECT_EQ(next(v, "a::b"), 'b');
  EXPECT_EQ(next(v, "a::b"), 'a');
  EXPECT_EQ(option_argument, nullptr);
  EXPECT_EQ(next(v, "a::b"), -1);
  EXPECT_EQ(v.order(), (Order{"dorv", "-afoo", "-a", "-ba", "bar"}));
  EXPECT_EQ(scan_index, 4);
}

TEST_F(OptionScannerTest, ZeroIndexStartsAFreshScan) {
  Vector v{"dorv", "op", "-in"};
  EXPECT_EQ(next(v), 'i');
  // Abandon the scan in the middle of a cluster, with an operand pending.
  Vector w{"dorv", "-x", "file"};
  scan_index = 0;
  // Getting 'x' rather than the 'n' left in the first vector shows that the old cluster was
  // dropped.
  EXPECT_EQ(next(w), 'x');
  EXPECT_EQ(next(w), -1);
  EXPECT_EQ(scan_index, 2);
  EXPECT_EQ(w.order(), (Order{"dorv", "-x", "file"}));
  // The range describes "file" in the second vector; the pending "op" of the first scan has left
  // no trace.
  EXPECT_EQ(operands_start, 2);
  EXPECT_EQ(operands_end, 3);
}

}  // namespace
}  // namespace dorv
