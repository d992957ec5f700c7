// Validation of real uploads with the real tools: every conversion's output is read back
// by an independent reader (ffprobe, ImageMagick 6's identify, exiftool, djxl).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validate/exiftool.h"
#include "validate/ffmpeg.h"
#include "validate/magick.h"
#include "validate/metadata_chunks.h"
#include "support/media/tool_test_env.h"
#include "validate/validate.h"

namespace vex::validate {
namespace {

namespace asio = boost::asio;
using Starts = std::map<std::string, std::uint64_t>;

struct Outcome {
  std::optional<Error> error;  // validation failed
  std::optional<InternalFormat> format;
  Bytes bytes;
  std::optional<IoError> read_error;  // the reader failed
};

class ValidateTest : public tool_test::ToolTest {
 protected:
  Outcome validate(Bytes bytes, std::uint64_t timeout = 30) {
    return set_.block_on([&]() -> asio::awaitable<Outcome> {
      Validations v{media_.image, media_.animation, media_.video};
      auto got = co_await validate_bytes(tmp_dir_, std::move(bytes), v, timeout);
      Outcome out;
      if (!got) {
        out.error = std::move(got).error();
        co_return out;
      }
      out.format = got->format;
      auto read = co_await got->read.read_to_end();
      if (read)
        out.bytes = std::move(*read);
      else
        out.read_error = std::move(read).error();
      co_return out;
    }());
  }
  // The validated bytes; fails the test when anything failed.
  Bytes ok(const Outcome& o, InternalFormat expected) {
    EXPECT_FALSE(o.error) << o.error->log_form();
    EXPECT_FALSE(o.read_error) << o.read_error->message();
    EXPECT_EQ(o.format, expected);
    return o.bytes;
  }

  // A PNG re-encoded to JPEG and read to its end: the call's error or the reader's.
  struct ConvertFailure {
    std::optional<MagickError> error;
    std::string message() const { return error ? error->message() : read_error->message(); }
    std::optional<IoError> read_error;
  };
  Result<Bytes, ConvertFailure> convert(std::string input) {
    return set_.block_on([&]() -> asio::awaitable<Result<Bytes, ConvertFailure>> {
      auto conv = co_await convert_image(tmp_dir_, "PNG", "JPEG", false, std::nullopt, 30,
                                         Bytes::from_string(std::move(input)));
      if (!conv) co_return Err(ConvertFailure{std::move(conv).error(), std::nullopt});
      auto out = co_await std::move(*conv).read_to_end();
      if (!out) co_return Err(ConvertFailure{std::nullopt, std::move(out).error()});
      co_return std::move(*out);
    }());
  }

  config::Media media_;
};

TEST_F(ValidateTest, EmptyUploadStartsNoTool) {
  auto got = validate(Bytes());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->error_code(), "validate-file-empty");
  EXPECT_EQ(got.error->status_code(), 400u);
  EXPECT_EQ(got.error->root_cause().message(), "Uploaded file is empty");
  EXPECT_TRUE(counter_->take().empty());
}

TEST_F(ValidateTest, EachLimitOnRealFiles) {
  struct Case {
    const char* what;
    std::string fixture;
    std::function<void(config::Media&)> set;
    std::string code;  // "" passes
    std::string text;
  };
  const std::vector<Case> cases = {
      {"width at limit", "png", [](auto& m) { m.image.max_width = 64; }, "", ""},
      {"width", "png", [](auto& m) { m.image.max_width = 63; }, "validate-width", "Too wide"},
      {"height", "png", [](auto& m) { m.image.max_height = 47; }, "validate-height", "Too tall"},
      {"area", "png", [](auto& m) { m.image.max_area = 64 * 48 - 1; }, "validate-area", "Too many pixels"},
      {"file size", "png", [](auto& m) { m.image.max_file_size = 0; }, "validate-file-size", "Filesize too large"},
      {"frames at limit", "gif-3", [](auto& m) { m.animation.max_frame_count = 3; }, "", ""},
      {"frames", "gif-3", [](auto& m) { m.animation.max_frame_count = 2; }, "validate-frames", "Too many frames"},
      {"animation width", "gif-3", [](auto& m) { m.animation.max_width = 31; }, "validate-width", "Too wide"},
      {"one frame counts as one", "gif-1", [](auto& m) { m.animation.max_frame_count = 1; }, "", ""},
      {"video frames", "mp4-h264-aac", [](auto& m) { m.video.max_frame_count = 9; }, "validate-frames", "Too many frames"},
      {"video disabled", "mp4-h264-aac", [](auto& m) { m.video.enable = false; }, "video-disabled", "Video is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    media_ = config::Media{};
    c.set(media_);
    auto got = validate(fixture(c.fixture));
    auto starts = counter_->take();
    if (c.code.empty()) {
      EXPECT_FALSE(got.error) << got.error->log_form();
      EXPECT_FALSE(got.read_error);
      EXPECT_FALSE(got.bytes.empty());
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->error_code(), c.code);
    EXPECT_EQ(got.error->status_code(), 400u);
    EXPECT_EQ(got.error->root_cause().message(), c.text);
    // A refused upload is never normalised.
    EXPECT_EQ(starts.count("ffmpeg"), 0u);
  }
}

// The starts other than exiftool's, which answers from a kept tool: one start at most.
Starts without_kept_exiftool(Starts starts) {
  EXPECT_LE(starts["exiftool"], 1u);
  starts.erase("exiftool");
  return starts;
}

TEST_F(ValidateTest, OrientedJpegIsRotatedWithoutExif) {
  auto got = validate(fixture("jpeg-orient6"));  // 70 x 46, orientation 6
  Bytes out = ok(got, InternalFormat::image(ImageFormat::Jpeg));
  EXPECT_EQ(identify(out), "JPEG 46x70");
  EXPECT_EQ(exif_tags(out), "");
  // Re-encoded with -strip: no ExifTool pass after the orientation check.
  EXPECT_EQ(without_kept_exiftool(counter_->take()), (Starts{{"ffprobe", 1}, {"magick", 1}}));
  // An orientation that only the XMP packet gives is read and applied as well.
  Bytes xmp = ok(validate(make("convert-im6.q16 rose: jpg:$OUT && exiftool -q -overwrite_original "
                               "-XMP-tiff:Orientation#=6 $OUT")),
                 InternalFormat::image(ImageFormat::Jpeg));
  EXPECT_EQ(identify(xmp), "JPEG 46x70");
}

TEST_F(ValidateTest, KeptFormatsAreStrippedOfMetadata) {
  auto tagged = make("convert-im6.q16 rose: jpg:$OUT && exiftool -q -overwrite_original "
                     "-Artist=someone -Copyright=mine $OUT");
  ASSERT_NE(exif_tags(tagged), "");
  Bytes jpeg = ok(validate(tagged), InternalFormat::image(ImageFormat::Jpeg));
  EXPECT_EQ(identify(jpeg), "JPEG 70x46");
  EXPECT_EQ(exif_tags(jpeg), "");
  // The orientation check and the strip, both on a kept exiftool.
  EXPECT_EQ(without_kept_exiftool(counter_->take()), (Starts{{"ffprobe", 1}}));

  // A bare JPEG XL codestream, which ExifTool writes only when minor errors are accepted.
  Bytes jxl = ok(validate(fixture("jxl")), InternalFormat::image(ImageFormat::Jxl));
  EXPECT_EQ(inspect(jxl, "djxl \"$F\" \"$F.png\" >/dev/null 2>&1 && identify-im6.q16 -format '%wx%h' \"$F.png\""),
            "70x46");

  // Animation frames survive the strip.
  Bytes gif = ok(validate(fixture("gif-3")), InternalFormat::animation(AnimationFormat::Gif));
  EXPECT_EQ(identify(gif), "GIF 32x24\nGIF 32x24\nGIF 32x24");
}

// An AVIF, still or a sequence with alpha: what the filter keeps decodes to the same pixels,
// is what it keeps of itself, and every prefix of the file is read safely.
TEST_F(ValidateTest, AvifFilterKeepsThePicture) {
  const std::string pixels = "avifdec \"$F\" \"$F.png\" >/dev/null && convert-im6.q16 \"$F.png\" rgba:- | md5sum";
  const Bytes sequence = make("convert-im6.q16 -size 32x24 xc:none -fill red -draw 'rectangle 0,0 9,9' \"$OUT.png\" && "
                              "avifenc -s 10 --duration 5 \"$OUT.png\" --duration 9 \"$OUT.png\" \"$OUT\" >/dev/null");
  for (const Bytes& avif : {fixture("avif"), sequence}) {
    const auto kept = keep_avif_picture(avif);
    ASSERT_TRUE(kept);
    EXPECT_EQ(inspect(*kept, pixels), inspect(avif, pixels));
    const auto again = keep_avif_picture(*kept);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->view(), kept->view());
    for (std::size_t n = 0; n < avif.size(); ++n) (void)keep_avif_picture(avif.slice(0, n));
  }
}

// The PNG chunks of `bytes` whose types are in `types`, each whole, after the signature.
std::string png_chunks_of(std::string_view bytes, const std::vector<std::string_view>& types) {
  std::string out(bytes.substr(0, 8));
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (std::find(types.begin(), types.end(), bytes.substr(at + 4, 4)) != types.end())
      out.append(bytes.substr(at, 12 + length));
    at += 12 + length;
  }
  return out;
}

// The whitelists keep every byte the tools write of what decides the pixels and timing: only
// what they are not written for (metadata, padding, units and bytes past a stream's end) goes.
TEST_F(ValidateTest, ToolMadeFilesKeepWhatTheirToolsWrote) {
  auto pixels = [&](const Bytes& b) {
    return inspect(b, "identify-im6.q16 -format '%T %w %h %X %Y,' \"$F\" && convert-im6.q16 \"$F\" -coalesce rgba:- | md5sum");
  };
  // WebP as libwebp writes it, byte for byte; GIF with its blocks in the order the filter
  // writes them (a graphic control next to its image), the same frames at the same times.
  for (const char* name : {"webp-still", "webp-anim", "fmt-webp-still", "fmt-webp-anim", "gif-1", "gif-3",
                           "fmt-gif-still", "fmt-gif-anim"}) {
    const Bytes in = fixture(name);
    const std::optional<Bytes> kept = keep_picture_blocks(in);
    ASSERT_TRUE(kept) << name;
    if (in.view().starts_with("RIFF")) {
      EXPECT_EQ(kept->view(), in.view()) << name;
    } else {
      EXPECT_EQ(kept->size(), in.size()) << name;
      EXPECT_EQ(pixels(*kept), pixels(in)) << name;
    }
  }
  // ffmpeg's APNGs and PNGs, ImageMagick's with a palette and transparency: every chunk of a
  // kept type as it was written.
  const std::vector<std::string_view> kept_types = {"IHDR", "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "sBIT",
                                                    "acTL", "fcTL", "IDAT", "fdAT", "IEND"};
  for (const std::string recipe :
       {"ffmpeg -nostdin -v error -f lavfi -i testsrc=size=120x90:rate=2 -frames:v 3 -plays 0 -f apng $OUT",
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x480 -frames:v 1 -f apng $OUT",
        "convert-im6.q16 -size 900x700 plasma:fractal png:$OUT",
        "convert-im6.q16 logo: -colors 16 png:$OUT",
        "convert-im6.q16 -size 64x64 'xc:rgba(255,0,0,0.4)' png:$OUT"}) {
    const Bytes in = make(recipe);
    const std::optional<Bytes> kept = keep_png_image_chunks(in);
    ASSERT_TRUE(kept) << recipe;
    EXPECT_EQ(kept->view(), png_chunks_of(in.view(), kept_types)) << recipe;
  }
  // JPEGs as their encoders write them: every table, frame and scan as it was after the
  // rebuilt JFIF header.
  for (const std::string recipe :
       {"convert-im6.q16 rose: -strip -interlace JPEG jpg:$OUT", "convert-im6.q16 rose: -strip -colorspace CMYK jpg:$OUT",
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 -f image2 -c:v mjpeg $OUT"}) {
    const Bytes in = make(recipe);
    const std::optional<Bytes> kept = keep_jpeg_image_segments(in);
    ASSERT_TRUE(kept) << recipe;
    EXPECT_EQ(pixels(*kept), pixels(in)) << recipe;
    const std::string_view v = kept->view();
    EXPECT_EQ(v.substr(v.find("\xFF\xDB")), in.view().substr(in.view().find("\xFF\xDB"))) << recipe;
  }
}

TEST_F(ValidateTest, ConfiguredFormatsReencode) {
  media_.animation.format = AnimationFormat::Webp;
  media_.image.format = ImageFormat::Webp;
  Bytes anim = ok(validate(fixture("gif-3")), InternalFormat::animation(AnimationFormat::Webp));
  EXPECT_EQ(identify(anim), "WEBP 32x24\nWEBP 32x24\nWEBP 32x24");
  Bytes still = ok(validate(fixture("png")), InternalFormat::image(ImageFormat::Webp));
  EXPECT_EQ(identify(still), "WEBP 64x48");
  // An animation already in the configured format is only stripped.
  counter_->take();
  ok(validate(fixture("webp-anim")), InternalFormat::animation(AnimationFormat::Webp));
  // None: discovery reads a WebP's frames from its chunks, and nothing is re-encoded.
  EXPECT_EQ(counter_->take().count("magick"), 0u);
}

TEST_F(ValidateTest, VideoWithoutTargetCodecIsRemuxed) {
  media_.video.allow_audio = true;
  Bytes out = ok(validate(fixture("mp4-h264-aac")), InternalFormat::video(VideoFormat::Mp4));
  EXPECT_EQ(probe_streams(out), "h264,video,64,48\naac,audio");
  EXPECT_EQ(counter_->take().at("ffmpeg"), 1u);
  // Sound that is not allowed goes without a target codec too.
  media_.video.allow_audio = false;
  out = ok(validate(fixture("mp4-h264-aac")), InternalFormat::video(VideoFormat::Mp4));
  EXPECT_EQ(probe_streams(out), "h264,video,64,48");
}

TEST_F(ValidateTest, CountingPastTheTimeoutIsTheFrameLimit) {
  // Within every declared limit, but more frames than ffprobe counts in a second.
  media_.video.max_frame_count = 100000000;
  const Bytes long_video = make(
      "ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=16x16:r=50:d=20 -c:v libx264 "
      "-preset ultrafast -g 100000 -f mp4 \"$OUT.seg\" && ffmpeg -nostdin -v error -y -stream_loop 1000 "
      "-i \"$OUT.seg\" -c copy -f mp4 \"$OUT\" && rm \"$OUT.seg\"");
  const Outcome o = validate(long_video, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->error_code(), "validate-frames") << o.error->log_form();
  EXPECT_EQ(o.error->status_code(), 400u);
}

TEST_F(ValidateTest, AStalledCountIsTheFileFaultOnlyWhenNoHeaderCountedTheFrames) {
  // A tool that never answers: a machine that stalled. A picture whose header has counted
  // its frames (and met the limits with them) left nothing to count for long, so the
  // time-out is the service's failure, whatever the count; a video's, which only the tool
  // counts, is the frame limit's.
  struct Case {
    std::string tool, fixture;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ffprobe", "png", 500, "command-error"},
      {"ffprobe", "jpeg", 500, "command-error"},
      {"ffprobe", "gif-3", 500, "command-error"},
      {"ffprobe", "webp-anim", 500, "command-error"},
      {"ffprobe", "mp4-h264-aac", 400, "validate-frames"},
  };
  for (const Case& c : cases) {
    test_media::TempFolder tools("vexilo-stalled-tool");
    std::ofstream(tools.path() / c.tool) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(tools.path() / c.tool, std::filesystem::perms::owner_all);
    const std::string path = tools.path().string() + ":" + std::getenv("PATH");
    tool_test::ScopedPath stalled(path.c_str());
    const Outcome o = validate(fixture(c.fixture), 1);
    ASSERT_TRUE(o.error) << c.fixture;
    EXPECT_EQ(o.error->error_code(), c.code) << c.tool << " " << c.fixture << ": " << o.error->log_form();
    EXPECT_EQ(o.error->status_code(), c.status) << c.tool << " " << c.fixture;
  }
}

TEST_F(ValidateTest, VideoTranscodes) {
  struct Case {
    const char* what;
    std::string fixture;
    std::optional<VideoCodec> v;
    std::optional<AudioCodec> a;
    bool allow_audio;
    InternalFormat format;
    std::string streams;
  };
  const std::vector<Case> cases = {
      {"vp9 and opus", "mp4-h264-aac", VideoCodec::Vp9, AudioCodec::Opus, true, InternalFormat::video(VideoFormat::Webm),
       "vp9,video,64,48\nopus,audio"},
      {"audio not allowed", "webm-vp9-opus", VideoCodec::Vp9, std::nullopt, false,
       InternalFormat::video(VideoFormat::Webm), "vp9,video,64,48"},
      {"vp8 and vorbis", "webm-vp9-opus", VideoCodec::Vp8, AudioCodec::Vorbis, true,
       InternalFormat::video(VideoFormat::Webm), "vp8,video,64,48\nvorbis,audio"},
      {"av1", "webm-vp8-alpha", VideoCodec::Av1, std::nullopt, false, InternalFormat::video(VideoFormat::Webm),
       "av1,video,64,48"},
      {"h265", "webm-vp9-opus", VideoCodec::H265, AudioCodec::Aac, true, InternalFormat::video(VideoFormat::Mp4),
       "hevc,video,64,48\naac,audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    media_.video.video_codec = c.v;
    media_.video.audio_codec = c.a;
    media_.video.allow_audio = c.allow_audio;
    Bytes out = ok(validate(fixture(c.fixture)), c.format);
    EXPECT_EQ(probe_streams(out), c.streams);
  }
}

TEST_F(ValidateTest, OddDimensionsAreMadeEvenOnlyWhenReencoded) {
  auto odd = make("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=33x25:rate=10 -t 0.5 "
                  "-c:v libvpx-vp9 -deadline realtime -f webm $OUT");
  media_.video.video_codec = VideoCodec::H264;
  EXPECT_EQ(probe_streams(ok(validate(odd), InternalFormat::video(VideoFormat::Mp4))), "h264,video,32,24");
  media_.video.video_codec = VideoCodec::Vp9;
  EXPECT_EQ(probe_streams(ok(validate(odd), InternalFormat::video(VideoFormat::Webm))), "vp9,video,33,25");
}

TEST_F(ValidateTest, FailingFfmpegIsAClientError) {
  const config::Video video;
  auto got = set_.block_on([&]() -> asio::awaitable<Result<void, Error>> {
    auto r = co_await process_video(tmp_dir_, Bytes::copy_from("not a video at all"),
                                    VideoStreamFormat::Mp4{Mp4VideoCodec::H264, std::nullopt},
                                    64, 48, 1, video, 30);
    if (!r) co_return Err(std::move(r).error());
    co_return Result<void, Error>();
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error_code(), "command-failure");
  EXPECT_EQ(got.error().status_code(), 400u);
  EXPECT_EQ(got.error().kind()->get_if<kind::Ffmpeg>()->error.message(),
            "Invalid media file provided");
}

TEST_F(ValidateTest, ToolFailuresAfterStartArriveThroughTheReader) {
  // ExifTool rejects what it cannot write; the call itself succeeded.
  auto end = set_.block_on([]() -> asio::awaitable<Result<bool, std::string>> {
    auto read = clear_metadata_bytes_read(Bytes::copy_from("\x89PNG broken"), 30);
    if (!read) co_return Err(std::string("the call failed"));
    auto out = co_await std::move(*read).read_to_end();
    co_return out.has_value();
  }());
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(*end) << "a rejected input must not read as a success";
  // ImageMagick that cannot decode its input.
  auto out = convert("garbage");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("Command failed with bad status"), std::string::npos)
      << out.error().message();
}

TEST_F(ValidateTest, MissingToolsFailAtTheCall) {
  const Bytes png = fixture("png");
  tool_test::ScopedPath none("/nonexistent");
  auto exif = clear_metadata_bytes_read(png, 30);
  ASSERT_FALSE(exif);
  EXPECT_EQ(Error(exif.error()).error_code(), "command-not-found");
  EXPECT_EQ(Error(exif.error()).status_code(), 500u);
  auto conv = convert(png.to_string());
  ASSERT_FALSE(conv);
  ASSERT_TRUE(conv.error().error);
  EXPECT_NE(conv.error().error->get_if<MagickError::Process>(), nullptr);
  EXPECT_EQ(Error(*conv.error().error).error_code(), "command-not-found");
  // (TearDown checks that the input file and scratch folder are gone.)
}

}  // namespace
}  // namespace vex::validate
