/*
 * Writes blob files into a fake file system and checks their bytes, their durability and the
 * errors that reading and writing them give. The first test follows one blob through write, read,
 * a second write and damage; the second sets blobs on both sides of a stable lsn and collects
 * garbage.
 */
#include "log/blob_io.h"

#include <gtest/gtest.h>

#include "core/crc32.h"
#include "support/log_env.h"

namespace glisk {
namespace {

TEST(BlobFiles, LayoutRoundTripAndChecks) {
  test::FaultFs fs;
  auto config = test::open_log_config(fs, 256);
  std::vector<std::uint8_t> empty;
  ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, 7, empty).is_ok());
  auto file = fs.contents(config.blob_path(7));
  ASSERT_EQ(file.size(), 5u);
  // The first four bytes hold the CRC of what follows them, the kind byte and then the body, so an
  // empty body gives 4 + 1 = 5 bytes.
  EXPECT_EQ(get_u32_le(file.data()), crc32(std::span<const std::uint8_t>(file).subspan(4)));
  EXPECT_EQ(file[4], 9);
  // A blob is durable (file and name) before the message naming it can be.
  auto crash = fs.crash_image();
  EXPECT_EQ(crash->contents(config.blob_path(7)), file);

  std::vector<std::uint8_t> data{1, 2, 3, 4};
  ASSERT_TRUE(write_blob(config, MessageKind::BlobLink, -3, data).is_ok());
  auto back = read_blob(-3, config);
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back->first, MessageKind::BlobLink);
  EXPECT_EQ(back->second, data);

  // A blob already stored under an lsn is not overwritten, even with equal contents.
  auto again = write_blob(config, MessageKind::BlobLink, -3, data);
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error().io_error().kind(), IoKind::AlreadyExists);

  auto bytes = fs.contents(config.blob_path(-3));
  // Byte 6 is the second body byte, after four of checksum and one of kind.
  bytes[6] ^= 1;
  fs.set_contents(config.blob_path(-3), bytes);
  auto bad = read_blob(-3, config);
  ASSERT_TRUE(bad.is_err());
  EXPECT_TRUE(bad.error().is_corruption());
  EXPECT_EQ(bad.error().at(), DiskPointer::blob(0, -3));

  // Four bytes cannot hold both the checksum and the kind.
  fs.set_contents(config.blob_path(9), {1, 2, 3, 4});
  EXPECT_TRUE(read_blob(9, config).is_err());
  EXPECT_EQ(read_blob(10, config).error().io_error().kind(), IoKind::NotFound);
}

TEST(BlobFiles, GcRemovesOnlyBlobsAtOrAboveTheStableLsn) {
  test::FaultFs fs;
  auto config = test::open_log_config(fs, 256);
  for (Lsn l : {99, 100, 101, -5}) ASSERT_TRUE(write_blob(config, MessageKind::BlobNode, l, {}).is_ok());
  fs.set_contents(config.blobs_dir() + "/notes", {1});
  ASSERT_TRUE(gc_blobs(config, 100).is_ok());
  EXPECT_TRUE(fs.exists(config.blob_path(99)));
  EXPECT_TRUE(fs.exists(config.blob_path(-5)));
  EXPECT_TRUE(fs.exists(config.blobs_dir() + "/notes"));
  EXPECT_FALSE(fs.exists(config.blob_path(100)));
  EXPECT_FALSE(fs.exists(config.blob_path(101)));
  remove_blob_file(12345, config);  // missing: not an error
}

}  // namespace
}  // namespace glisk
