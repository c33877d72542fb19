// Tests of the input buffer: first set-up, refills at end of input, growth by doubling the keep
// area, the placement of kept bytes in front of new data, and short reads from a pipe.
#include "io/input_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dorv {
namespace {

class InputBufferTest : public ::testing::Test {
 protected:
  // Every test starts from an unallocated buffer, as a fresh process does.
  void SetUp() override {
    std::free(input_buffer.buffer_storage);
    input_buffer = InputBuffer{};
  }
  void TearDown() override {
    for (int fd : descriptors_) close(fd);
  }

  // A descriptor reading the given bytes from a temporary file.
  int file_with(const std::string& bytes) {
    char path[] = "/tmp/dorv_buffer_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    descriptors_.push_back(fd);
    return fd;
  }

  static std::string data() { return std::string(input_buffer.data_begin, input_buffer.data_end); }

  // Bytes that differ from their neighbours, so a misplaced copy shows.
  static std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
  }

  std::vector<int> descriptors_;
};

TEST_F(InputBufferTest, FirstResetAllocatesInitialSizes) {
  buffer_reset(file_with(""));
  EXPECT_TRUE(input_buffer.buffer_ready);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
  EXPECT_EQ(input_buffer.buffer_size, 40960u);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage);
  EXPECT_EQ(input_buffer.data_end, input_buffer.buffer_storage);
}

TEST_F(InputBufferTest, EmptyInputEndsAtFirstRefill) {
  buffer_reset(file_with(""));
  EXPECT_EQ(buffer_refill(0), 0);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.data_end);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 8192);
}

TEST_F(InputBufferTest, ExactlyFourKeepAreasTakeOneReadThenEnd) {
  const std::string bytes = pattern_bytes(32768);
  buffer_reset(file_with(bytes));
  EXPECT_EQ(buffer_refill(0), 32768);
  EXPECT_EQ(data(), bytes);
  EXPECT_EQ(input_buffer.data_end, input_buffer.buffer_storage + input_buffer.buffer_size);
  EXPECT_EQ(buffer_refill(0), 0);
  EXPECT_EQ(input_buffer.data_end - input_buffer.data_begin, 0);
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
}

TEST_F(InputBufferTest, KeptBytesEndAtKeepAreaAndPrecedeNewData) {
  const std::string bytes = pattern_bytes(40000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  // The kept stretch overlaps its destination within the same block.
  ASSERT_EQ(buffer_refill(5000), 40000 - 32768);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 8192 - 5000);
  EXPECT_EQ(data(), bytes.substr(32768 - 5000));
  EXPECT_EQ(input_buffer.keep_area_size, 8192u);
}

TEST_F(InputBufferTest, KeepingOneByteMoreThanTheKeepAreaDoublesIt) {
  const std::string bytes = pattern_bytes(50000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  ASSERT_EQ(buffer_refill(8193), 50000 - 32768);
  EXPECT_EQ(input_buffer.keep_area_size, 16384u);
  EXPECT_EQ(input_buffer.buffer_size, 81920u);
  EXPECT_EQ(input_buffer.data_begin, input_buffer.buffer_storage + 16384 - 8193);
  EXPECT_EQ(data(), bytes.substr(32768 - 8193));
}

TEST_F(InputBufferTest, LongFirstLineEndsUpContiguous) {
  const std::string bytes = pattern_bytes(100000);
  buffer_reset(file_with(bytes));
  ASSERT_EQ(buffer_refill(0), 32768);
  ASSERT_EQ(buffer_refill(32768), 100000 - 32768);
  EXPECT_EQ(input_buffer.keep_area_size, 32768u);
  EXPECT_EQ(input_buffer.buffer_size, 163840u);
  EXPECT_EQ(data(), bytes);
  EXPECT_EQ(buffer_refill(100000), 0);
  EXPECT_EQ(input_buffer.keep_area_size, 131072u);
  EXPECT_EQ(data(), bytes);

  // A later input starts with the grown sizes and reads four of the grown keep areas at once.
  const std::string second = pattern_bytes(600000);
  buffer_reset(file_with(second));
  EXPECT_EQ(input_buffer.keep_area_size, 131072u);
  EXPECT_EQ(buffer_refill(0), 524288);
  EXPECT_EQ(data(), second.substr(0, 524288));
}

TEST_F(InputBufferTest, ShortReadFromPipeIsTakenAsItIs) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  descriptors_.push_back(ends[0]);
  ASSERT_EQ(write(ends[1], "0123456789", 10), 10);
  buffer_reset(ends[0]);
  // A second read here would block, since the writing end is still open.
  EXPECT_EQ(buffer_refill(0), 10);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  EXPECT_EQ(buffer_refill(4), 3);
  EXPECT_EQ(data(), "6789abc");
  close(ends[1]);
  EXPECT_EQ(buffer_refill(7), 0);
  EXPECT_EQ(data(), "6789abc");
}

TEST_F(InputBufferTest, ReadErrorReturnsNegativeAndAddsNothing) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  descriptors_.push_back(directory);
  buffer_reset(directory);
  errno = 0;
  EXPECT_LT(buffer_refill(0), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(input_buffer.data_end, input_buffer.data_begin);
}

}  // namespace
}  // namespace dorv
