/*
 * Fills a real file with 0xAB, zeroes ranges of it and checks the length and the bytes after each
 * one.
 */
#include "log/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace glisk::disk {
namespace {

TEST(PosixFile, ZeroRangeKeepsTheLengthAndReadsBackZeros) {
  auto dir = std::filesystem::temp_directory_path() /
             ("glisk-file-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  ASSERT_EQ(posix_fs().mkdirs(dir.string()), 0);
  std::unique_ptr<File> f;
  ASSERT_EQ(posix_fs().open((dir / "f").string(), OpenMode::CreateNew, f), 0);
  std::vector<std::uint8_t> data(3 * 8192 + 100, 0xAB);
  ASSERT_EQ(pwrite_all(*f, data, 0), 0);
  struct Case {
    // The ranges are an aligned block, five unaligned bytes, and one that starts 50 bytes before
    // the end and runs 200, so the file grows by 150.
    std::uint64_t off, len, size_after;
  } cases[] = {{8192, 8192, data.size()}, {10, 5, data.size()}, {data.size() - 50, 200, data.size() + 150}};
  for (auto& c : cases) {
    ASSERT_EQ(f->zero_range(c.off, c.len), 0);
    std::uint64_t len = 0;
    ASSERT_EQ(f->length(len), 0);
    EXPECT_EQ(len, c.size_after);
    std::vector<std::uint8_t> back(len);
    std::size_t got = 0;
    ASSERT_EQ(pread_fill(*f, back, 0, got), 0);
    for (std::uint64_t i = c.off; i < c.off + c.len; ++i) ASSERT_EQ(back[i], 0) << i;
    // The byte just before the range must keep its old value, so rounding the start down would
    // show.
    EXPECT_EQ(back[c.off - 1], 0xAB);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace glisk::disk
