// The ImageMagick conversion core: its command line, its input copy and the lifetime of its
// temporary files, with the real magick front.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"

#include "magick/convert.h"

#include <cstring>
#include "support/media/tool_test_env.h"

namespace vex::magick {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Compares the whole argument list, so order is pinned as well as content: -coalesce comes before
// the caller's operations, then -strip, then -quality. Coalescing depends on the input being an
// animation, while the "[0]" selector needs an animated input and a still output together. Still
// WebP is spelled "Webp" and animated WebP "WEBP", so swapping the two format types shows up as a
// mismatch.
TEST(ProcessImageArgs, Table) {
  const ProcessableFormat gif = AnimationFormat(AnimationFormat::Gif);
  const ProcessableFormat webp_anim = AnimationFormat(AnimationFormat::Webp);
  const ProcessableFormat webp = ImageFormat(ImageFormat::Webp);
  const ProcessableFormat png = ImageFormat(ImageFormat::Png);
  const Strings ops = {"-resize", "50x50>"};
  struct Case {
    const char* what;
    ProcessableFormat in, out;
    Strings args;
    // Empty leaves -quality out altogether, whereas 0 is a real value that must still be written,
    // as the "quality 0" row checks.
    std::optional<std::uint8_t> quality;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"animation stays animated", gif, webp_anim, ops, 80,
       {"convert", "GIF:/t/in", "-coalesce", "-resize", "50x50>", "-strip", "-quality", "80", "WEBP:-"}},
      // Only the first frame, still coalesced: every frame would otherwise land in the output.
      {"animation to still", gif, png, {}, std::nullopt,
       {"convert", "GIF:/t/in[0]", "-coalesce", "-strip", "PNG:-"}},
      {"still never coalesced", webp, webp_anim, {}, std::nullopt,
       {"convert", "Webp:/t/in", "-strip", "WEBP:-"}},
      {"quality 0", png, webp, {}, 0, {"convert", "PNG:/t/in", "-strip", "-quality", "0", "Webp:-"}},
      {"quality 9", png, png, {}, 9, {"convert", "PNG:/t/in", "-strip", "-quality", "9", "PNG:-"}},
      {"quality 10", png, png, {}, 10, {"convert", "PNG:/t/in", "-strip", "-quality", "10", "PNG:-"}},
      {"quality 255", png, png, {}, 255, {"convert", "PNG:/t/in", "-strip", "-quality", "255", "PNG:-"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_image_args("/t/in", c.args, c.in, c.out, c.quality), c.expected) << c.what;
  }
}

// A reader over `data` in chunks of `chunk` bytes that fails after `fail_after` bytes.
struct ChunkReader {
  // The tests initialise this aggregate by position, so the member order matters: {text, 100, 300}
  // sets data, chunk and fail_after, and leaves pos at 0.
  std::string data;
  std::size_t chunk = 1000;
  std::optional<std::size_t> fail_after;
  std::size_t pos = 0;
  asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    // Checked before copying, so bytes already delivered stay delivered: with chunk 100 and
    // fail_after 300, three full reads succeed and the fourth fails. Data shorter than fail_after
    // never reaches the failure and ends normally.
    if (fail_after && pos >= *fail_after) co_return Err(IoError::other("upload broke off"));
    // The smallest of the three keeps the copy inside both buffers; once pos reaches the end of
    // data, n is 0, which signals the end of input.
    const std::size_t n = std::min({buf.size(), chunk, data.size() - pos});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
};

class ConvertTest : public tool_test::ToolTest {};

TEST_F(ConvertTest, AnimationToStillIsItsFirstFrame) {
  // Failures travel out as an error string because gtest's ASSERT macros use a plain return, which
  // a coroutine cannot contain.
  auto got = set_.block_on([&]() -> asio::awaitable<Result<Bytes, std::string>> {
    const Strings ops = {"-resize", "16x16"};
    ChunkReader input{fixture("gif-3").to_string(), 100};
    auto conv = co_await process_image_stream_read(
        tmp_dir_, std::move(input), ops,
        ProcessableFormat(AnimationFormat(AnimationFormat::Gif)),
        ProcessableFormat(ImageFormat(ImageFormat::Png)), std::nullopt, 30);
    if (!conv) co_return Err(conv.error().log_form());
    // The input and the scratch folder live as long as the reader.
    if (!std::filesystem::exists(conv->input_path()) || !std::filesystem::is_directory(conv->folder_path()))
      co_return Err(std::string("temporary files missing while reading"));
    auto out = co_await std::move(*conv).read_to_end();
    if (!out) co_return Err(out.error().message());
    co_return std::move(*out);
  }());
  ASSERT_TRUE(got) << got.error();
  // The 32x24 source is fitted into 16x16 with its aspect ratio kept: the width halves to 16, so
  // the height becomes 12.
  EXPECT_EQ(identify(*got), "PNG 16x12");
  // The search starts at offset 1 to skip the signature that opens the output; another match would
  // be a second PNG.
  EXPECT_EQ(got->view().find("\x89PNG", 1), std::string_view::npos) << "more than one image";
  EXPECT_TRUE(wait_tmp_empty());
}

TEST_F(ConvertTest, BrokenInputStartsNothing) {
  auto got = set_.block_on([&]() -> asio::awaitable<Result<void, MagickError>> {
    ChunkReader input{fixture("png").to_string(), 100, 300};
    auto conv = co_await process_image_stream_read(
        tmp_dir_, std::move(input), Strings{},
        ProcessableFormat(ImageFormat(ImageFormat::Png)),
        ProcessableFormat(ImageFormat(ImageFormat::Jpeg)), std::nullopt, 30);
    // Passes on the typed error instead of its text, so the checks below can tell which kind it
    // was.
    if (!conv) co_return Err(std::move(conv).error());
    co_return Result<void, MagickError>();
  }());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().get_if<MagickError::Write>(), nullptr) << got.error().log_form();
  EXPECT_EQ(Error(got.error()).error_code(), "command-error");
  EXPECT_TRUE(counter_->take().empty());
}

TEST_F(ConvertTest, DroppedReaderRemovesItsFiles) {
  auto dropped = set_.block_on([&]() -> asio::awaitable<bool> {
    auto conv = co_await process_image_with_writer(
        tmp_dir_, Strings{}, ProcessableFormat(ImageFormat(ImageFormat::Png)),
        ProcessableFormat(ImageFormat(ImageFormat::Webp)), 50, 30,
                                                   bytes_writer(fixture("png")));
    co_return conv.has_value();  // dropped unread here
  }());
  // Without this, a conversion that failed to start could pass the empty-folder check without any
  // reader having been dropped.
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(wait_tmp_empty());
}

}  // namespace
}  // namespace vex::magick
