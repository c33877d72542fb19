// Tests of standard output's buffer that the output alone cannot show: where the runs of whole
// lines record their line ends, which decide the reports when a write fails.
#include "io/standard_output.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/vector_level.h"

namespace dorv {
namespace {

// The ends, as buffer offsets behind `before` bytes, of the lines of text: after each newline, and
// at the text's end when its last line has none.
std::vector<size_t> line_ends_of(const std::string& text, size_t before) {
  std::vector<size_t> ends;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n') ends.push_back(before + at + 1);
  }
  if (!text.empty() && text.back() != '\n') ends.push_back(before + text.size());
  return ends;
}

// Runs of lines short and long, dense and sparse, behind a "--" separator or not, with and
// without a newline at the end, at every vector level the machine has; none fills the buffer, so
// nothing is written.
TEST(StandardOutput, RunsOfWholeLinesRecordEachLineEnd) {
  std::mt19937 rng(11);
  for (int level = 0; level <= static_cast<int>(vector_level_supported()); ++level) {
    set_vector_level(static_cast<VectorLevel>(level));
    for (int round = 0; round < 200; ++round) {
      std::string text;
      const size_t most = 1 + rng() % 60;
      const size_t size = rng() % 4000;
      while (text.size() < size) text += std::string(rng() % most, 'a') + '\n';
      if (rng() % 2 == 0) text += "last";
      if (text.empty()) continue;
      const bool separated = rng() % 2 == 0;
      SCOPED_TRACE(testing::Message()
                   << vector_level_name(static_cast<VectorLevel>(level)) << ", round " << round);

      StandardOutput& out = standard_output;
      out.used = 0;
      out.line_end_count = 0;
      out.each_line = false;
      out.line_open = false;
      if (separated) {
        output_line_start();
        output_write("--\n", 3);
      }
      int64_t lines = 0;
      EXPECT_EQ(output_whole_lines(text.data(), text.size(), &lines), text.size());
      const std::vector<size_t> expected = line_ends_of(text, separated ? 3 : 0);
      EXPECT_EQ(lines, static_cast<int64_t>(expected.size()));
      EXPECT_EQ(std::vector<size_t>(out.line_ends, out.line_ends + out.line_end_count), expected);
      EXPECT_EQ(std::string(out.bytes, out.used), (separated ? "--\n" : "") + text);
      EXPECT_FALSE(out.line_open);
      out.used = 0;
      out.line_end_count = 0;
    }
  }
  set_vector_level(vector_level_supported());
}

}  // namespace
}  // namespace dorv
