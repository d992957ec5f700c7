// The header reader against files written by independent encoders (ImageMagick, ffmpeg's
// libwebp, its APNG muxer) and against hostile files, and the sizing of pictures the tools
// report as 0x0.
#include "discover/header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "discover/png_chunks.h"
#include "support/hostile_media.h"
#include "support/media/media_fixtures.h"

namespace vex::discover {
namespace {

using test_media::Fixtures;

std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A JPEG's header: its size, its scans, what it says of the decoders and where it ends.
PictureHeader jpeg_header(std::uint32_t width, std::uint32_t height, std::uint32_t scans,
                          bool undecodable = false, std::size_t end = 0) {
  PictureHeader h{width, height, 1, false};
  h.scans = scans;
  h.undecodable = undecodable;
  h.end = end;
  return h;
}
PictureHeader undecodable(PictureHeader h) {  // what the decoders refuse
  h.undecodable = true;
  return h;
}

// A still AVIF sized by its primary item's properties.
PictureHeader avif_header(std::uint32_t width, std::uint32_t height) {
  PictureHeader h{width, height, 1, false};
  h.boxes_sized = true;
  return h;
}

TEST(PictureHeaderTest, EncodedFilesDeclareWhatTheToolsFind) {
  struct Case {
    std::string fixture;
    std::optional<PictureHeader> expected;
  };
  const std::vector<Case> cases = {
      {"png", PictureHeader{64, 48, 1, false}},
      {"jpeg", jpeg_header(70, 46, 1)},
      {"jpeg-orient6", jpeg_header(70, 46, 1)},
      {"gif-1", PictureHeader{30, 20, 1, true}},
      {"gif-3", PictureHeader{32, 24, 3, true}},
      {"webp-still", PictureHeader{40, 30, 1, false}},
      {"webp-anim", PictureHeader{40, 30, 3, true}},
      {"webp-anim-im", PictureHeader{32, 32, 3, true}},
      {"apng", PictureHeader{32, 32, 3, true}},
      {"avif", avif_header(70, 46)},
      // Read by the tools themselves.
      {"jxl", std::nullopt},
      {"mp4-h264-aac", std::nullopt},
      {"text", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string bytes = Fixtures::get().bytes(c.fixture);
    EXPECT_EQ(read_picture_header(as_bytes(bytes)), c.expected) << c.fixture;
    // Every prefix is read safely, and none claims more frames than the whole file.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto cut = read_picture_header(as_bytes(bytes).first(n));
      if (cut && c.expected) {
        EXPECT_LE(cut->frames, c.expected->frames) << c.fixture << " cut at " << n;
      }
    }
  }
}

TEST(PictureHeaderTest, HostileFilesDeclareTheirFullSize) {
  const std::vector<std::pair<std::string, PictureHeader>> cases = {
      {test_media::png_bomb(30000, 30000), {30000, 30000, 1, false}},
      {test_media::png_bomb(0x7FFFFFFF, 1), {0x7FFFFFFF, 1, 1, false}},
      {test_media::png_bomb(16000, 16000, 16, 6), {16000, 16000, 1, false}},
      {test_media::jpeg_bomb(65500, 65500), jpeg_header(65500, 65500, 1)},
      {test_media::gif_bomb(65535, 65535, 20000), {65535, 65535, 20000, true}},
      // Frames inside one frame's chunk count as the decoder counts them.
      {test_media::webp_nested_frames(5000), {1, 1, 5001, true}},
      // Frames past the screen, and frames after a byte that starts no block, which ffmpeg
      // never reads: the tools would read different pictures.
      // (Their frames' one pixel of LZW data leaves the rest of each frame undecoded too.)
      {test_media::gif_frames(64, 64, 120, 1920, 1080, false), undecodable({1920, 1080, 120, true, true})},
      {test_media::gif_frames(64, 64, 900, 64, 64, true), undecodable({64, 64, 900, true, true})},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(read_picture_header(as_bytes(bytes)), expected) << expected.width;
}

// Frame and scan counts come from the file's structure, never from what it declares or from
// how long a tool takes; and what the variant tools cannot decode is told from it too.
TEST(PictureHeaderTest, CountsComeFromTheStructure) {
  const std::string jpeg = Fixtures::get().bytes("jpeg");
  const std::string gif = test_media::gif_frames(16, 16, 2, 1, 1, false);
  const std::size_t first_frame = gif.find('\x2C');
  std::string empty_frame = gif;  // its first frame 0 pixels wide
  empty_frame.replace(first_frame + 5, 2, std::string(2, '\0'));
  std::string wide_codes = gif;  // its first frame's LZW code size 12
  wide_codes[first_frame + 10] = '\x0C';
  std::string junk_codes = gif;  // its first code 7, which no table holds yet
  junk_codes[first_frame + 12] = '\x07';
  std::string precision = jpeg;  // the frame header of a 12-bit JPEG
  precision[precision.find("\xFF\xC0") + 4] = '\x0C';
  std::string arithmetic = jpeg;  // the frame header of an arithmetic-coded JPEG
  arithmetic[arithmetic.find("\xFF\xC0") + 1] = '\xC9';
  std::string stray = test_media::jpeg_scans(64, 64, kMaxJpegScans + 1);  // a byte before its first scan
  stray.insert(stray.find("\xFF\xDA"), 1, '\0');
  PictureHeader arithmetic_header = jpeg_header(70, 46, 1);
  arithmetic_header.arithmetic = true;
  std::string cut_frame = Fixtures::get().bytes("webp-anim");  // a VP8 first partition cut
  const std::size_t vp8 = cut_frame.find("VP8 ", 30);
  ASSERT_NE(vp8, std::string::npos);
  const std::uint32_t tag = 0x00FFFFE0u;  // a key frame whose first partition is huge
  cut_frame[vp8 + 8] = static_cast<char>(tag & 0xFF);
  cut_frame[vp8 + 9] = static_cast<char>((tag >> 8) & 0xFF);
  cut_frame[vp8 + 10] = static_cast<char>(tag >> 16);
  const struct {
    std::string name, bytes;
    PictureHeader expected;
  } cases[] = {
      // acTL says one frame, the frame controls say 4,000; an honest count passes as it is.
      {"lying apng", test_media::apng_frames(4, 4, 1, 4000), {4, 4, 4000, true}},
      {"apng declaring more", test_media::apng_frames(4, 4, 5000, 3), {4, 4, 5000, true}},
      {"apng", test_media::apng_frames(4, 4, 3, 3), {4, 4, 3, true}},
      // Every scan is counted; past the bound the decoders are not asked.
      {"100 scans", test_media::jpeg_scans(64, 64, kMaxJpegScans), jpeg_header(64, 64, kMaxJpegScans)},
      {"40,000 scans", test_media::jpeg_scans(10000, 4000, 40000), jpeg_header(10000, 4000, 40000, true)},
      // A byte between segments is passed over, by the decoders and the filter alike.
      {"101 scans after a stray byte", stray, jpeg_header(64, 64, kMaxJpegScans + 1, true)},
      {"12-bit jpeg", precision, jpeg_header(70, 46, 1, true)},
      {"arithmetic jpeg", arithmetic, arithmetic_header},
      // A second picture after the first's end is trailing data.
      {"jpeg and its preview", jpeg + jpeg, jpeg_header(70, 46, 1, false, jpeg.size())},
      {"zero-sized gif frame", empty_frame, undecodable({16, 16, 2, true})},
      {"12-bit gif codes", wide_codes, undecodable({16, 16, 2, true})},
      {"junk gif codes", junk_codes, undecodable({16, 16, 2, true})},
      // One pixel of LZW data for a frame of 256.
      {"short gif data", test_media::gif_frames(16, 16, 2, 16, 16, false), undecodable({16, 16, 2, true})},
      {"gif", gif, {16, 16, 2, true}},
      {"webp frame cut short", cut_frame, undecodable({40, 30, 3, true})},
  };
  for (const auto& c : cases) EXPECT_EQ(read_picture_header(as_bytes(c.bytes)), c.expected) << c.name;
}

// What the image data of all of a PNG's frames inflates to, from the chunk headers alone.
TEST(PngFramesTest, ImageDataOfEveryFrameTogether) {
  // An APNG whose image data comes before any frame control: the image is no frame of it,
  // but its data is read all the same.
  std::string unframed = test_media::apng_frames(4, 4, 2, 2);
  const std::size_t first_control = unframed.find("fcTL") - 4;
  unframed.erase(first_control, 12 + 26);
  const struct {
    std::string name, bytes;
    std::uint64_t size;
  } cases[] = {
      {"still", test_media::png_bomb(8, 8, 8, 0), 8 * 9},
      {"three frames", test_media::apng_frames(4, 4, 3, 3), 3 * 4 * 5},
      {"900 frames of 1080p, 16-bit RGBA", test_media::apng_frames(1920, 1080, 900, 900, 16, 6),
       std::uint64_t{900} * 1080 * (1 + 1920 * 8)},
      {"image data before the frames", unframed, 2 * 4 * 5},
      {"no PNG", "GIF89a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(png_frames_image_data_size(c.bytes), c.size) << c.name;
}

TEST(SizedPictureTest, ZeroSizedPicturesTakeTheHeaderSize) {
  const std::string png = test_media::png_bomb(30000, 30000);
  const std::string endless = test_media::png_bomb(0x7FFFFFFF, 1);
  const std::string gif = test_media::gif_bomb(640, 480, 2000);
  const InputFile still(ImageInput{ImageFormat::Png, false});
  const InputFile animation(AnimationFormat::Gif);
  struct Case {
    Discovery probed;
    const std::string* bytes;
    Discovery expected;
  };
  const std::vector<Case> cases = {
      {{still, 0, 0, {}}, &png, {still, 30000, 30000, {}}},
      // Past what the record holds: the largest value, which no limit lets through.
      {{still, 0, 0, {}}, &endless, {still, 65535, 1, {}}},
      {{animation, 0, 0, 3}, &gif, {animation, 640, 480, 2000}},
      // A size the tools found stays.
      {{still, 64, 48, {}}, &png, {still, 64, 48, {}}},
  };
  for (const auto& c : cases) {
    auto got = sized_picture(c.probed, as_bytes(*c.bytes));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.expected.width;
  }
  // Nothing can size it: an invalid media file, never a stored 0x0.
  auto unsized = sized_picture(Discovery{still, 0, 0, {}}, as_bytes(std::string("not a picture")));
  ASSERT_FALSE(unsized);
  EXPECT_EQ(Error(unsized.error()).error_code(), "command-failure");
  EXPECT_EQ(Error(unsized.error()).status_code(), 400u);
}

// What the header alone settles, and where the tools must still be asked. That the settled
// answers equal the tools' on the service's own outputs is shown by the generation tests.
TEST(HeaderDiscoveryTest, OnlyWhatTheHeaderSettles) {
  const InputFile gif(AnimationFormat::Gif);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Discovery> expected;
  };
  auto file = [](const std::string& name) { return Fixtures::get().bytes(name); };
  // A 10x10 screen whose one frame starts at 5,5 and is 10x10: past the screen.
  const std::string beyond("GIF89a\x0a\x00\x0a\x00\x00\x00\x00"
                           "\x2c\x05\x00\x05\x00\x0a\x00\x0a\x00\x00\x02\x02\x4c\x01\x00\x3b",
                           30);
  const std::vector<Case> cases = {
      {"jpeg", file("jpeg"), Discovery{InputFile(ImageInput{ImageFormat::Jpeg, false}), 70, 46, {}}},
      {"png", file("png"), Discovery{InputFile(ImageInput{ImageFormat::Png, false}), 64, 48, {}}},
      {"apng", file("apng"), Discovery{InputFile(AnimationFormat::Apng), 32, 32, 3}},
      {"gif-1", file("gif-1"), Discovery{gif, 30, 20, {}}},
      {"gif-3", file("gif-3"), Discovery{gif, 32, 24, 3}},
      {"webp-still", file("webp-still"), Discovery{InputFile(ImageInput{ImageFormat::Webp, false}), 40, 30, {}}},
      {"gif frame past its screen", beyond, std::nullopt},
      {"webp-anim", file("webp-anim"), Discovery{InputFile(AnimationFormat::Webp), 40, 30, 3}},
      {"avif", file("avif"), Discovery{InputFile(ImageInput{ImageFormat::Avif, false}), 70, 46, {}}},
      {"jxl", file("jxl"), std::nullopt},
      {"wider than the record", test_media::png_bomb(70000, 10), std::nullopt},
      {"no size", test_media::png_bomb(0, 10), std::nullopt},
      {"text", file("text"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_discovery(as_bytes(c.bytes)), c.expected) << c.name;
}

}  // namespace
}  // namespace vex::discover
