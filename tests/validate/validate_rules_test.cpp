// The decisions validation makes before any tool runs: limits, output choices, transcode
// plans and the exact command lines; and what is left of a picture's container.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/coded_data.h"
#include "discover/header.h"
#include "validate/compressed_chunks.h"
#include "validate/exiftool.h"
#include "validate/ffmpeg.h"
#include "validate/limits.h"
#include "validate/magick.h"
#include "validate/metadata_chunks.h"
#include "validate/validate.h"

#include <zlib.h>

namespace vex::validate {
namespace {

using Strings = std::vector<std::string>;

// The code of the first limit broken, or "" when everything passes.
template <class R>
std::string code_of(const R& r) {
  if (r) return "";
  return std::string(Error(r.error()).error_code());
}

TEST(Limits, BoundariesAndOrder) {
  config::Animation a;  // 1920 x 1920, area 2073600, 900 frames, 40 MiB
  const std::uint64_t mib40 = 40ull << 20;
  struct Case {
    std::uint64_t size;
    std::uint16_t w, h;
    std::uint32_t frames;
    std::string code;
  };
  const std::vector<Case> cases = {
      {mib40, 1920, 1080, 900, ""},
      {mib40 + 1, 1920, 1080, 900, "validate-file-size"},
      {100, 1921, 10, 1, "validate-width"},
      {100, 10, 1921, 1, "validate-height"},
      {100, 1920, 1920, 1, "validate-area"},
      {100, 1920, 1080, 901, "validate-frames"},
      {100, 10, 1921, 901, "validate-height"},         // first failing check wins
      {mib40 + 1, 1921, 1921, 901, "validate-width"},  // every check fails
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(validate_animation_limits(c.size, c.w, c.h, c.frames, a)), c.code)
        << c.w << "x" << c.h << " frames " << c.frames << " size " << c.size;
  }

  config::Image img;  // 10000 x 10000, area 40000000: a square of the maximum is too large
  EXPECT_EQ(code_of(validate_image_limits(100, 10000, 4000, img)), "");
  EXPECT_EQ(code_of(validate_image_limits(100, 10000, 10000, img)), "validate-area");
  EXPECT_EQ(code_of(validate_image_limits(100, 10001, 10000, img)), "validate-width");
  EXPECT_EQ(code_of(validate_image_limits(40ull << 20, 10, 10, img)), "");
  EXPECT_EQ(code_of(validate_image_limits((40ull << 20) + 1, 10, 10, img)), "validate-file-size");
  // A file-size setting too large to shift into bytes is no limit, not a wrapped-around one.
  img.max_file_size = ~std::uint64_t{0};
  EXPECT_EQ(code_of(validate_image_limits(~std::uint64_t{0}, 10, 10, img)), "");
  // Declared sizes past what 16 bits hold are measured whole, not wrapped.
  img.max_width = img.max_height = 65535;
  EXPECT_EQ(code_of(validate_image_limits(100, 0x7FFFFFFF, 1, img)), "validate-width");
  EXPECT_EQ(code_of(validate_image_limits(100, 1, 65536, img)), "validate-height");
}

TEST(Limits, ChildMemoryFollowsTheLargestPictureLetThrough) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  config::Media m;  // images 40 MP, animations 2 MP, videos 8.3 MP, no video codec
  EXPECT_EQ(child_limits_for(m, 15).memory_bytes, kGiB + 24ull * 40000000);
  m.image.max_area = 1000;
  EXPECT_EQ(child_limits_for(m, 15).memory_bytes, kGiB + 24ull * 8294400);
  m.video.enable = false;  // a video's frame no longer counts
  EXPECT_EQ(child_limits_for(m, 15).memory_bytes, kGiB + 24ull * 2073600);
  // Transcoding adds the encoder's frames in flight, one per hardware thread.
  m.video.enable = true;
  m.video.video_codec = VideoCodec::H264;
  EXPECT_EQ(child_limits_for(m, 15).memory_bytes, kGiB + 24ull * 8294400 + 48ull * 8294400 * 15);
  // Every permit's tool at once fits the machine: the pictures' part is held within a
  // permit's share of it, never below the base; the encoders' queues come on top.
  m.video.video_codec.reset();
  EXPECT_EQ(child_limits_for(m, 15, 24 * kGiB / 14).memory_bytes, kGiB + 24ull * 8294400);
  m.image.max_area = 40000000;
  EXPECT_EQ(child_limits_for(m, 15, 24 * kGiB / 14).memory_bytes, 24 * kGiB / 14);
  EXPECT_EQ(child_limits_for(m, 15, kGiB / 2).memory_bytes, kGiB);
  m.video.video_codec = VideoCodec::H264;
  EXPECT_EQ(child_limits_for(m, 15, 24 * kGiB / 14).memory_bytes, 24 * kGiB / 14 + 48ull * 8294400 * 15);
}

TEST(Limits, ChildThreadsAreAPermitsShareOfTheProcessors) {
  const config::Media m;
  const struct {
    unsigned threads;
    std::size_t permits;
    unsigned expected;
  } cases[] = {{15, 14, 1}, {4, 3, 1}, {16, 4, 4}, {1, 1, 1}, {15, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(child_limits_for(m, c.threads, 0, c.permits).threads, c.expected) << c.threads << "/" << c.permits;
}

TEST(Limits, VideoDisabledComesFirstAndErrorsAreClientErrors) {
  config::Video v;
  EXPECT_EQ(code_of(validate_video_limits(100, 64, 48, 10, v)), "");
  EXPECT_EQ(code_of(validate_video_limits(100, 64, 48, 901, v)), "validate-frames");
  v.enable = false;
  auto r = validate_video_limits(1, 1, 1, 1, v);
  ASSERT_FALSE(r);
  Error e(r.error());
  EXPECT_EQ(e.error_code(), "video-disabled");
  EXPECT_EQ(e.status_code(), 400u);
  EXPECT_EQ(r.error().message(), "Video is disabled");
}

TEST(ImageOutput, ReencodesForOrientationOrAnotherFormat) {
  using F = ImageFormat;
  EXPECT_EQ(image_output_for(false, F::Jpeg, std::nullopt), (ImageOutput{false, F::Jpeg}));
  EXPECT_EQ(image_output_for(true, F::Jpeg, std::nullopt), (ImageOutput{true, F::Jpeg}));
  EXPECT_EQ(image_output_for(false, F::Jpeg, F::Jpeg), (ImageOutput{false, F::Jpeg}));
  EXPECT_EQ(image_output_for(true, F::Jpeg, F::Jpeg), (ImageOutput{true, F::Jpeg}));
  EXPECT_EQ(image_output_for(false, F::Png, F::Webp), (ImageOutput{true, F::Webp}));
}

TEST(ConvertImageArgs, StillAndAnimationCommands) {
  EXPECT_EQ(convert_image_args("/t/in", "JPEG", "Webp", false, 80),
            (Strings{"convert", "-strip", "-auto-orient", "JPEG:/t/in", "-quality", "80", "Webp:-"}));
  EXPECT_EQ(convert_image_args("/t/in", "GIF", "WEBP", true, std::nullopt),
            (Strings{"convert", "-coalesce", "-strip", "-auto-orient", "GIF:/t/in", "WEBP:-"}));
  EXPECT_EQ(convert_image_args("/t/in", "PNG", "AVIF", false, 0)[5], "0");
  EXPECT_EQ(convert_image_args("/t/in", "PNG", "AVIF", false, 100)[5], "100");
  // A JPEG XL encoded again without its profile: lossless, at an effort given to the encoder.
  EXPECT_EQ(convert_image_args("/t/in", "JXL", "JXL", false, 100, 3),
            (Strings{"convert", "-strip", "-auto-orient", "JXL:/t/in", "-quality", "100", "-define",
                     "jxl:effort=3", "JXL:-"}));
}

TEST(ClearMetadataArgs, JpegXlAcceptsMinorErrors) {
  EXPECT_EQ(clear_metadata_args(false), (Strings{"-all=", "-", "-out", "-"}));
  EXPECT_EQ(clear_metadata_args(true), (Strings{"-m", "-all=", "-", "-out", "-"}));
}

// --- video plans ----------------------------------------------------------------------

using Mp4 = VideoStreamFormat::Mp4;
using Webm = VideoStreamFormat::Webm;
const WebmVideoCodec kVp8{AlphaCodec{false, WebmAlphaCodec::Vp8}};
const WebmVideoCodec kVp9{AlphaCodec{false, WebmAlphaCodec::Vp9}};
const WebmVideoCodec kVp9Alpha{AlphaCodec{true, WebmAlphaCodec::Vp9}};
const WebmVideoCodec kVp8Alpha{AlphaCodec{true, WebmAlphaCodec::Vp8}};
const VideoStreamFormat kMp4H264Aac = Mp4{Mp4VideoCodec::H264, Mp4AudioCodec::Aac};
const VideoStreamFormat kWebmVp9Opus = Webm{kVp9, WebmAudioCodec::Opus};

TEST(PlanTranscode, Table) {
  using V = VideoCodec;
  using A = AudioCodec;
  struct Case {
    const char* what;
    VideoStreamFormat input;
    std::optional<V> v;
    std::optional<A> a;
    bool allow_audio;
    TranscodePlan plan;
  };
  const std::vector<Case> cases = {
      {"no target keeps everything allowed", kMp4H264Aac, std::nullopt, A::Opus, true,
       {false, false, kMp4H264Aac}},
      {"no target still drops sound not allowed", kMp4H264Aac, std::nullopt, A::Opus, false,
       {false, true, Mp4{Mp4VideoCodec::H264, std::nullopt}}},
      {"no target, no sound, nothing to drop", Webm{kVp8, std::nullopt}, std::nullopt, A::Opus,
       false, {false, false, Webm{kVp8, std::nullopt}}},
      {"container change without re-encode", Mp4{Mp4VideoCodec::Av1, std::nullopt}, V::Av1,
       std::nullopt, false, {false, false, Webm{WebmVideoCodec::Av1{}, std::nullopt}}},
      {"audio not allowed", kWebmVp9Opus, V::Vp9, std::nullopt, false,
       {false, true, Webm{kVp9, std::nullopt}}},
      {"AAC does not go into WebM", kMp4H264Aac, V::Vp9, std::nullopt, true,
       {true, true, Webm{kVp9, std::nullopt}}},
      {"configured Opus", kMp4H264Aac, V::Vp9, A::Opus, true,
       {true, true, Webm{kVp9, WebmAudioCodec::Opus}}},
      {"MP4 ignores Opus and keeps AAC", kMp4H264Aac, V::H264, A::Opus, true,
       {false, false, kMp4H264Aac}},
      {"MP4 drops Opus", kWebmVp9Opus, V::H264, A::Opus, true,
       {true, true, Mp4{Mp4VideoCodec::H264, std::nullopt}}},
      {"audio transcode", kWebmVp9Opus, V::Vp8, A::Vorbis, true,
       {true, true, Webm{kVp8, WebmAudioCodec::Vorbis}}},
      {"VP8 keeps alpha", Webm{kVp9Alpha, std::nullopt}, V::Vp8, std::nullopt, false,
       {true, false, Webm{kVp8Alpha, std::nullopt}}},
      {"VP9 alpha copied", Webm{kVp9Alpha, std::nullopt}, V::Vp9, std::nullopt, false,
       {false, false, Webm{kVp9Alpha, std::nullopt}}},
      {"AV1 loses alpha", Webm{kVp9Alpha, std::nullopt}, V::Av1, std::nullopt, false,
       {true, false, Webm{WebmVideoCodec::Av1{}, std::nullopt}}},
      {"H.265 goes to MP4", kWebmVp9Opus, V::H265, A::Aac, true,
       {true, true, Mp4{Mp4VideoCodec::H265, Mp4AudioCodec::Aac}}},
      {"no audio in, none out", Webm{kVp8, std::nullopt}, V::Vp9, A::Opus, true,
       {true, false, Webm{kVp9, std::nullopt}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_transcode(c.input, c.v, c.a, c.allow_audio), c.plan) << c.what;
  }
}

TEST(FfmpegArgs, TheInputIsReadByTheContainerItCameIn) {
  EXPECT_EQ(input_demuxer(std::string("\x1A\x45\xDF\xA3\x01\x00", 6)), "webm");
  EXPECT_EQ(input_demuxer(std::string("\x00\x00\x00\x20" "ftypisom", 12)), "mp4");
  // H.264 in Matroska goes to an MP4 as H.264 in an MP4 does, read by Matroska's demuxer.
  const auto args = ffmpeg_transcode_args("/t/in", kMp4H264Aac, "/t/out",
                                          plan_transcode(kMp4H264Aac, std::nullopt, std::nullopt, true), 32, "webm");
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 7), (Strings{"-hide_banner", "-v", "warning", "-f", "webm", "-i", "/t/in"}));
  EXPECT_EQ(Strings(args.end() - 3, args.end()), (Strings{"-f", "mp4", "/t/out"}));
}

TEST(FfmpegArgs, CopyReencodeAndEncoderNames) {
  auto args = [](VideoStreamFormat in, std::optional<VideoCodec> v, std::optional<AudioCodec> a,
                 bool allow, std::uint8_t crf = 32) {
    return ffmpeg_transcode_args("/t/in", in, "/t/out", plan_transcode(in, v, a, allow), crf);
  };
  // Exactly the measured streams, without metadata, chapters, subtitles or data streams.
  const Strings video_only = {"-map", "0:v:0", "-map_metadata", "-1", "-map_chapters", "-1",
                              "-sn", "-dn"};
  const Strings with_sound = {"-map", "0:v:0", "-map", "0:a:0", "-map_metadata", "-1",
                              "-map_chapters", "-1", "-sn", "-dn"};
  auto head_of = [](const char* format, const Strings& maps) {
    Strings h = {"-hide_banner", "-v", "warning", "-f", format, "-i", "/t/in"};
    h.insert(h.end(), maps.begin(), maps.end());
    return h;
  };
  const Strings head = head_of("mp4", with_sound);
  auto with_head = [&](Strings head_, Strings rest) {
    head_.insert(head_.end(), rest.begin(), rest.end());
    return head_;
  };
  EXPECT_EQ(args(kMp4H264Aac, std::nullopt, std::nullopt, true),
            with_head(head, {"-c:v", "copy", "-bsf:v", "filter_units=pass_types=1-5|7-8", "-c:a", "copy", "-f", "mp4",
                             "/t/out"}));
  EXPECT_EQ(args(kMp4H264Aac, std::nullopt, std::nullopt, false),
            with_head(head_of("mp4", video_only),
                      {"-c:v", "copy", "-bsf:v", "filter_units=pass_types=1-5|7-8", "-an", "-f", "mp4", "/t/out"}));
  EXPECT_EQ(args(kMp4H264Aac, VideoCodec::Vp9, AudioCodec::Opus, true),
            with_head(head, {"-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                             "-c:v", "vp9", "-crf", "32", "-b:v", "0", "-c:a", "libopus", "-f",
                             "webm", "/t/out"}));
  EXPECT_EQ(args(kMp4H264Aac, VideoCodec::Vp9, std::nullopt, true),
            with_head(head_of("mp4", video_only), {"-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                             "-c:v", "vp9", "-crf", "32", "-b:v", "0", "-an", "-f", "webm",
                             "/t/out"}));
  const Strings webm_head = head_of("webm", with_sound);
  const Strings webm_silent = head_of("webm", video_only);
  // Vorbis through its stable encoder; no "-b:v" outside VP9.
  EXPECT_EQ(args(kWebmVp9Opus, VideoCodec::Vp8, AudioCodec::Vorbis, true, 7),
            with_head(webm_head, {"-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                  "-c:v", "vp8", "-crf", "7", "-c:a", "libvorbis", "-f", "webm",
                                  "/t/out"}));
  // Alpha is announced by a stream tag, the one kept.
  EXPECT_EQ(args(Webm{kVp9Alpha, std::nullopt}, VideoCodec::Vp8, std::nullopt, false),
            with_head(webm_silent, {"-metadata:s:v:0", "alpha_mode=1","-pix_fmt", "yuva420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                  "-c:v", "vp8", "-crf", "32", "-c:a", "copy", "-f", "webm",
                                  "/t/out"}));
  // AV1 at a speed that fits the process timeout.
  EXPECT_EQ(args(Webm{kVp9Alpha, std::nullopt}, VideoCodec::Av1, std::nullopt, false),
            with_head(webm_silent, {"-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                  "-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1", "-crf",
                                  "32", "-bsf:v", "filter_units=pass_types=1-4|6", "-c:a", "copy", "-f", "webm", "/t/out"}));
  // A copied alpha stream keeps the tag that announces its alpha.
  EXPECT_EQ(args(Webm{kVp9Alpha, std::nullopt}, std::nullopt, std::nullopt, false),
            with_head(head_of("webm", video_only), {"-metadata:s:v:0", "alpha_mode=1", "-c:v", "copy",
                                                    "-c:a", "copy", "-f", "webm", "/t/out"}));
  auto hevc = args(kWebmVp9Opus, VideoCodec::H265, std::nullopt, false);
  EXPECT_EQ(hevc[12 + video_only.size()], "hevc");
  EXPECT_EQ(hevc.back(), "/t/out");
  EXPECT_EQ(hevc[hevc.size() - 2], "mp4");
  // No SEI of either kind, whether the encoder wrote it or the upload carried it.
  EXPECT_NE(std::find(hevc.begin(), hevc.end(), "filter_units=pass_types=0-9|16-21|32-34"), hevc.end());
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A box or a chunk: length, type, data (the checksum a PNG chunk carries is not looked at).
std::string box(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(8 + data.size())) + type + data;
}
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + "CRC!";
}
std::optional<std::string> kept(std::optional<Bytes> b) {
  if (!b) return std::nullopt;
  return b->to_string();
}

TEST(MetadataChunks, JpegXlKeepsOnlyItsCodestream) {
  const std::string sig("\0\0\0\x0CJXL \r\n\x87\n", 12);
  const std::string ftyp = box("ftyp", std::string("jxl \0\0\0\0jxl ", 12));
  const std::string code = box("jxlc", "\xFF\x0A pixels");
  const std::string wide = be32(1) + "xml " + std::string(4, '\0') + be32(16 + 6) + "Secret";
  const std::string file = sig + ftyp + box("Exif", "Secret") + box("brob", "ExifSecret") +
                           box("jbrd", "Secret") + code + box("jumb", "Secret") + wide +
                           be32(0) + "jxlp" + "\x80\0\0\0tail";
  EXPECT_EQ(kept(keep_jxl_codestream(Bytes::copy_from(file))),
            sig + ftyp + code + be32(0) + "jxlp" + "\x80\0\0\0tail");
  // A bare codestream has no room for metadata.
  EXPECT_EQ(kept(keep_jxl_codestream(Bytes::copy_from("\xFF\x0A bare"))), "\xFF\x0A bare");
  // Boxes that do not add up to the file.
  EXPECT_EQ(kept(keep_jxl_codestream(Bytes::copy_from(sig + be32(400) + "jxlc"))), std::nullopt);
  EXPECT_EQ(kept(keep_jxl_codestream(Bytes::copy_from(sig + ftyp + "xyz"))), std::nullopt);
  EXPECT_EQ(kept(keep_jxl_codestream(Bytes::copy_from(sig + be32(4) + "jxlc"))), std::nullopt);
}

// A container cut anywhere, down to the first bytes of its signature, or holding no
// codestream is not whole (ffprobe would spin on it until its time-out); the whole one, a
// bare codestream and other files are left to the tools.
TEST(MetadataChunks, AJpegXlContainerIsWholeOnlyWithAllItsBoxesAndACodestream) {
  const std::string sig("\0\0\0\x0CJXL \r\n\x87\n", 12);
  const std::string ftyp = box("ftyp", std::string("jxl \0\0\0\0jxl ", 12));
  const std::string file = sig + ftyp + box("jxlc", "\xFF\x0A pixels");
  EXPECT_TRUE(jxl_container_whole(file));
  EXPECT_TRUE(jxl_container_whole(sig + ftyp + box("jxlp", std::string("\0\0\0\0", 4) + "\xFF\x0A part")));
  for (std::size_t cut = 4; cut < file.size(); ++cut)
    EXPECT_FALSE(jxl_container_whole(file.substr(0, cut))) << "cut at " << cut;
  EXPECT_FALSE(jxl_container_whole(sig + ftyp));
  EXPECT_FALSE(jxl_container_whole(sig + ftyp + box("jxlc", "no codestream")));
  for (const std::string other : {std::string("\xFF\x0A bare"), std::string("\xFF\x0A"), std::string("\x89PNG"),
                                  std::string("\0\0\0"), std::string()})
    EXPECT_TRUE(jxl_container_whole(other)) << other.size();
}

// A JPEG segment: its marker, its length and its data.
std::string segment(char marker, const std::string& data) {
  std::string out = std::string("\xFF", 1) + marker;
  out.push_back(static_cast<char>((data.size() + 2) >> 8));
  out.push_back(static_cast<char>((data.size() + 2) & 0xFF));
  return out + data;
}

// Whatever the bytes, the filter reads only within them, and what it kept it keeps again as
// it is: the tools read the segments the stored file's filter keeps of their output.
TEST(MetadataChunks, JpegFilterKeepsWhatItKeptOfAnyBytes) {
  const std::string scan = segment('\xDA', std::string("\x01\x01\0\0\x3F\0", 6)) +
                           std::string("\x12\xFF\0\x34\xFF\xFF\xD0\x56\xFF\xFF\xFF\0\x78", 13);
  const std::string jpeg =
      std::string("\xFF\xD8", 2) + segment('\xE0', std::string("JFIF\0\x01\x02\x01\0\x48\0\x48\0\0", 14)) +
      segment('\xE1', std::string("Exif\0\0MM\0\x2A\0\0\0\x08", 14)) +
      segment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33)) +
      segment('\xEE', std::string("Adobe\0\x65\0\0\0\0\x01", 12)) +
      segment('\xDB', std::string(1, '\0') + std::string(64, '\x01')) +
      segment('\xC2', std::string("\x08\0\x02\0\x02\x01\x01\x11\0", 9)) +
      segment('\xC4', std::string("\0\x01", 2) + std::string(15, '\0') + "\x05") +
      segment('\xCC', std::string("\x00\x10\x11\x05", 4)) + segment('\xDD', std::string("\0\x01", 2)) + scan +
      std::string("\xFF\xFF", 2) + segment('\xDC', std::string("\0\x02", 2)) + segment('\xFE', "comment") + scan +
      std::string("\xFF\xD9", 2) + "tail";
  std::mt19937 random(79);
  std::size_t filtered = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = jpeg;
    for (int k = 0; k <= i % 4; ++k) bytes[3 + random() % (bytes.size() - 3)] = static_cast<char>(random());
    if (i % 3 == 0) bytes.resize(3 + random() % (bytes.size() - 3));
    const bool orientation = i % 2 == 0;
    const std::optional<Bytes> once = keep_jpeg_image_segments(Bytes::copy_from(bytes), orientation);
    if (!once) continue;
    const std::optional<Bytes> twice = keep_jpeg_image_segments(*once, orientation);
    ASSERT_TRUE(twice) << i;
    ASSERT_EQ(twice->view(), once->view()) << i;
    ++filtered;
  }
  EXPECT_GT(filtered, 2000u);
}

// A chunk with its CRC, as a PNG writer makes it.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string crc_input = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(crc_input.data()), static_cast<uInt>(crc_input.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc);
}
std::string zlib_of(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

TEST(MetadataChunks, JpegKeepsNoApplicationSegmentOrCommentAnywhere) {
  const std::string soi("\xFF\xD8", 2), eoi("\xFF\xD9", 2);
  const std::string jfif = segment('\xE0', std::string("JFIF\0\x01\x02\x01\0\x48\0\x48\x01\x01", 14) + "Secret");
  const std::string neutral_jfif = segment('\xE0', std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  const std::string adobe = segment('\xEE', std::string("Adobe\0\x65Se\0\x01\x02", 12) + "Secret");
  const std::string neutral_adobe = segment('\xEE', std::string("Adobe\0\x64\0\0\0\0\x02", 12));
  const std::string metadata = segment('\xE1', "Exif\0\0Secret") + segment('\xE2', "ICC_PROFILE\0Secret") +
                               segment('\xED', "Photoshop 3.0\0Secret") + segment('\xEB', "JPSecret") +
                               segment('\xFE', "Secret");
  const std::string dqt = segment('\xDB', std::string(1, '\0') + std::string(64, '\x01'));
  const std::string dqt_padded = segment('\xDB', std::string(1, '\0') + std::string(64, '\x01') + "Secret");
  const std::string dht = segment('\xC4', std::string("\0\x01", 2) + std::string(15, '\0') + "\x05");
  const std::string dht_padded = segment('\xC4', std::string("\0\x01", 2) + std::string(15, '\0') + "\x05Secret");
  const std::string sof = segment('\xC2', std::string("\x08\0\x02\0\x02\x01\x01\x11\0", 9));
  const std::string sof_padded = segment('\xC2', std::string("\x08\0\x02\0\x02\x01\x01\x11\0", 9) + "Secret");
  const std::string dri = segment('\xDD', std::string("\0\x01", 2));
  // A scan's header, then entropy-coded data with a stuffed zero and restart markers.
  const std::string scan = segment('\xDA', std::string("\x01\x01\0\0\x3F\0", 6)) +
                           std::string("\x12\xFF\0\x34\xFF\xD0\x56\xFF\xD1\x78", 10);
  const struct {
    std::string name, in;
    std::optional<std::string> out;
  } cases[] = {
      {"before, between and after the scans",
       soi + jfif + metadata + dqt + sof + dht + scan + metadata + dht + scan + metadata + scan + metadata + eoi,
       soi + neutral_jfif + dqt + sof + dht + scan + dht + scan + scan + eoi},
      {"tables and headers padded past their fields, bytes between segments",
       soi + dqt_padded + "Secret" + sof_padded + dht_padded + dri + scan + eoi, soi + dqt + sof + dht + dri + scan + eoi},
      {"Adobe's transform rebuilt", soi + adobe + dqt + sof + dht + scan + eoi,
       soi + neutral_adobe + dqt + sof + dht + scan + eoi},
      // What follows the end marker is not this filter's to judge.
      {"after the end marker", soi + dqt + sof + dht + scan + eoi + "tail", soi + dqt + sof + dht + scan + eoi + "tail"},
      // A fill byte may stand before a stuffed zero, as before a marker: both decoders read
      // the pair as a data byte, and the scan goes on after it. A run of them reads as one.
      {"a fill byte before a stuffed zero",
       soi + dqt + sof + dht + scan + std::string("\xFF\xFF\0\x9A", 4) + eoi,
       soi + dqt + sof + dht + scan + std::string("\xFF\xFF\0\x9A", 4) + eoi},
      {"runs of fill bytes in a scan",
       soi + dqt + sof + dht + scan + std::string(5000, '\xFF') + std::string("\0\x9A", 2) +
           std::string(70, '\xFF') + "\xD2\x01" + eoi,
       soi + dqt + sof + dht + scan + std::string("\xFF\xFF\0\x9A\xFF\xFF\xD2\x01", 8) + eoi},
      {"fill bytes between segments", soi + std::string(5000, '\xFF') + dqt + sof + dht + scan + eoi,
       soi + dqt + sof + dht + scan + eoi},
      {"fill bytes before the end marker", soi + dqt + sof + dht + scan + std::string("\xFF\xFF", 2) + eoi,
       soi + dqt + sof + dht + scan + eoi},
      {"no end marker", soi + dqt + sof + dht + scan, std::nullopt},
      {"a segment past the end", soi + dqt.substr(0, 20), std::nullopt},
      {"a frame header shorter than its components", soi + segment('\xC0', std::string("\x08\0\x02\0\x02\x03", 6)) + eoi,
       std::nullopt},
      {"no JPEG", "GIF89a", std::nullopt},
      // A start marker and no marker after it: every JPEG reader takes it for one.
      {"no marker after the start", std::string("\xFF\xD8\0", 3) + dqt + sof + dht + scan + eoi, std::nullopt},
      {"a second frame header", soi + dqt + sof + dht + scan + sof + scan + eoi, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(c.in))), c.out) << c.name;
}

// ffmpeg reads no segment it does not know by its length: it searches its data for markers
// and decodes the scans it finds there. Every such segment goes with all of its data.
TEST(MetadataChunks, JpegKeepsNothingInsideTheSegmentsItDrops) {
  const std::string soi("\xFF\xD8", 2), eoi("\xFF\xD9", 2);
  const std::string dqt = segment('\xDB', std::string(1, '\0') + std::string(64, '\x01'));
  const std::string sof = segment('\xC2', std::string("\x08\0\x02\0\x02\x01\x01\x11\0", 9));
  const std::string dht = segment('\xC4', std::string("\0\x01", 2) + std::string(15, '\0') + "\x05");
  const std::string scan = segment('\xDA', std::string("\x01\x01\0\0\x3F\0", 6)) + std::string("\x12\x34", 2);
  std::string scans;
  for (int i = 0; i < 100; ++i) scans += scan;
  const std::string head = soi + dqt + sof + dht + scan;
  // Reserved, JPGn, number of lines, hierarchical, JPG, and a JPEG-LS frame or its tables.
  for (const char marker : {'\x02', '\xBF', '\xF0', '\xFD', '\xDC', '\xDE', '\xDF', '\xC8', '\xF7', '\xF8'}) {
    const auto k = kept(keep_jpeg_image_segments(Bytes::copy_from(head + segment(marker, scans) + eoi)));
    EXPECT_EQ(k, head + eoi) << static_cast<int>(static_cast<unsigned char>(marker));
  }
  // Arithmetic conditioning keeps its valid pairs, and nothing from the first that is not.
  const std::string dac = segment('\xCC', std::string("\x00\x10\x11\x05\x03\xFF", 6));
  EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(head + segment('\xCC', std::string("\x00\x10\x11\x05\x03\xFF", 6) + scans) + eoi))),
            head + dac + eoi);
  for (const std::string invalid : {std::string("\x20\x10", 2), std::string("\x04\x10", 2), std::string("\x00\x01", 2),
                                    std::string("\x10\x00", 2), std::string("\x10\x40", 2)})
    EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(head + segment('\xCC', invalid + scans) + eoi))), head + eoi)
        << static_cast<int>(static_cast<unsigned char>(invalid[0]));
}

// For the tools before the stored file is written, the first EXIF segment and the first XMP
// packet before the first scan stay where they stand, for the orientation; nothing else of
// the metadata does (an extended XMP packet neither).
TEST(MetadataChunks, JpegKeepsWhereItsOrientationIsForTheTools) {
  const std::string soi("\xFF\xD8", 2), eoi("\xFF\xD9", 2);
  const std::string dqt = segment('\xDB', std::string(1, '\0') + std::string(64, '\x01'));
  const std::string sof = segment('\xC0', std::string("\x08\0\x02\0\x02\x01\x01\x11\0", 9));
  const std::string scan = segment('\xDA', std::string("\x01\x01\0\0\x3F\0", 6)) + std::string("\x12\x34", 2);
  const std::string exif = segment('\xE1', std::string("Exif\0\0MM\0\x2A\0\0\0\x08", 14));
  const std::string other = segment('\xE1', std::string("Exif\0\0II\x2A\0\x08\0\0\0", 14));
  const std::string xmp = segment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  const std::string extended = segment('\xE1', std::string("http://ns.adobe.com/xmp/extension/\0<x/>", 39));
  const std::string jumbf = segment('\xEB', std::string("JP\0\x01\x7F\xFF\xFF\xF0\0\0\0\x10jumb\0\0", 18));
  const std::string icc = segment('\xE2', std::string("ICC_PROFILE\0\x01\x01", 14));
  const std::string in = soi + xmp + jumbf + extended + dqt + exif + icc + other + xmp + sof + scan + other + eoi;
  EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(in), true)), soi + xmp + dqt + exif + sof + scan + eoi);
  EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(in))), soi + dqt + sof + scan + eoi);
  // After the first scan no reader looks for it.
  EXPECT_EQ(kept(keep_jpeg_image_segments(Bytes::copy_from(soi + dqt + sof + scan + exif + xmp + eoi), true)),
            soi + dqt + sof + scan + eoi);
}

TEST(MetadataChunks, JpegXlProfileIsFoundInTheCodestream) {
  auto hex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  // The first bytes of codestreams cjxl wrote: 70x46 RGB with an ICC profile, 8x8 RGBA with
  // one (an extra channel before the colour encoding), 8x8 RGBA in sRGB, 16-bit RGB in sRGB.
  const std::string profiled = hex("ff0a68018a8010be170624cc036053cd");
  const std::string alpha_profiled = hex("ff0a41c016be170624cc036053cd2410dfbc8efda406b339");
  const std::string alpha = hex("ff0a41c082cabd5504010808100064004b188b15c24902e6");
  const std::string deep = hex("ff0a47f00350b9b78a2008020100a002");
  EXPECT_TRUE(jxl_has_icc_profile(profiled));
  EXPECT_TRUE(jxl_has_icc_profile(alpha_profiled));
  EXPECT_FALSE(jxl_has_icc_profile(alpha));
  EXPECT_FALSE(jxl_has_icc_profile(deep));
  // In a container, whole or in parts.
  const std::string sig("\0\0\0\x0CJXL \r\n\x87\n", 12);
  const std::string ftyp = box("ftyp", std::string("jxl \0\0\0\0jxl ", 12));
  EXPECT_TRUE(jxl_has_icc_profile(sig + ftyp + box("jxlc", profiled)));
  EXPECT_TRUE(jxl_has_icc_profile(sig + ftyp + box("jxlp", be32(0) + profiled.substr(0, 5)) + box("Exif", "x") +
                                  box("jxlp", be32(0x80000001) + profiled.substr(5))));
  EXPECT_FALSE(jxl_has_icc_profile(sig + ftyp + box("jxlc", deep)));
  // Cut before the colour encoding, or no codestream: none found.
  EXPECT_FALSE(jxl_has_icc_profile(profiled.substr(0, 4)));
  EXPECT_FALSE(jxl_has_icc_profile("\x89PNG"));
}

TEST(MetadataChunks, PngKeepsOnlyWhatDecidesItsPixels) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  // 2x2, 8-bit RGB (colour type 2).
  const std::string ihdr = png_chunk("IHDR", be32(2) + be32(2) + std::string("\x08\x02\0\0\0", 5));
  const std::string pixels = zlib_of(std::string("\0\x01\x02\x03\x04\x05\x06\0\x07\x08\x09\x0A\x0B\x0C", 14));
  const std::string idat = png_chunk("IDAT", pixels);
  const std::string grey = png_chunk("IDAT", zlib_of(std::string("\0\x01\x02\0\x03\x04", 6)));  // 2x2 of 8-bit grey
  const std::string iend = png_chunk("IEND", "");
  const std::string gama = png_chunk("gAMA", be32(45455));
  const std::string srgb = png_chunk("sRGB", std::string(1, '\0'));
  const std::string sbit = png_chunk("sBIT", "\x08\x08\x08");
  const std::string trns = png_chunk("tRNS", std::string("\0\x01\0\x02\0\x03", 6));
  const std::string clli = png_chunk("cLLi", be32(10000000) + be32(4000000));
  auto frame_control = [](std::uint32_t n) { return png_chunk("fcTL", be32(n) + be32(2) + be32(2) + std::string(14, '\0')); };
  auto frame_data = [&](std::uint32_t n, const std::string& data) { return png_chunk("fdAT", be32(n) + data); };
  const std::string actl = png_chunk("acTL", be32(2) + be32(0));
  const struct {
    std::string name, in;
    std::optional<std::string> out;
  } cases[] = {
      {"chunks of no pixel, and bytes after the end",
       sig + ihdr + png_chunk("tEXt", "Comment\0Secret") + png_chunk("iCCP", "icc\0\0Secret") + gama +
           png_chunk("eXIf", "Secret") + idat + png_chunk("zTXt", "Secret") + iend + "trailing Secret",
       sig + ihdr + gama + idat + iend},
      {"kept chunks of their defined length", sig + ihdr + gama + srgb + sbit + trns + clli + idat + iend,
       sig + ihdr + gama + srgb + sbit + trns + clli + idat + iend},
      {"kept chunks padded past their length",
       sig + ihdr + png_chunk("gAMA", be32(45455) + "Secret") + png_chunk("cLLi", std::string(8, '\1') + "Secret") +
           png_chunk("mDCv", std::string(24, '\1') + "Secret") + png_chunk("sBIT", "\x08\x08\x08Secret") +
           png_chunk("tRNS", "Secrets") + idat + iend,
       sig + ihdr + idat + iend},
      {"a second of a kind, and colour chunks after the image data",
       sig + ihdr + gama + png_chunk("gAMA", be32(1)) + idat + srgb + iend, sig + ihdr + gama + idat + iend},
      {"a palette where the colour type has none",
       png_chunk("IHDR", be32(2) + be32(2) + std::string("\x08\x00\0\0\0", 5)).insert(0, sig) +
           png_chunk("PLTE", "\0\0\0") + grey + iend,
       png_chunk("IHDR", be32(2) + be32(2) + std::string("\x08\x00\0\0\0", 5)).insert(0, sig) + grey + iend},
      {"frames without an animation",
       sig + ihdr + frame_control(0) + idat + frame_control(1) + frame_data(2, pixels) + iend, sig + ihdr + idat + iend},
      {"frames numbered in a row when chunks between them go",
       sig + ihdr + actl + frame_control(0) + idat + png_chunk("tEXt", "Secret") + frame_control(5) +
           frame_data(6, pixels + "Secret") + iend,
       sig + ihdr + actl + frame_control(0) + idat + frame_control(1) + frame_data(2, pixels) + iend},
      {"bytes after the zlib stream, in its last chunk and in chunks after",
       sig + ihdr + png_chunk("IDAT", pixels.substr(0, 5)) + png_chunk("IDAT", pixels.substr(5) + "Secret") +
           png_chunk("IDAT", "Secret") + png_chunk("IDAT", "") + iend,
       sig + ihdr + png_chunk("IDAT", pixels.substr(0, 5)) + png_chunk("IDAT", pixels.substr(5)) + iend},
      {"a second run of image data", sig + ihdr + idat + gama + idat + iend, sig + ihdr + idat + iend},
      {"text between the chunks of the image data, which are joined",
       sig + ihdr + png_chunk("IDAT", pixels.substr(0, 5)) + png_chunk("tEXt", "Comment\0Secret") +
           png_chunk("IDAT", pixels.substr(5, 4)) + png_chunk("zTXt", "Secret") + png_chunk("IDAT", pixels.substr(9)) + iend,
       sig + ihdr + png_chunk("IDAT", pixels.substr(0, 5)) + png_chunk("IDAT", pixels.substr(5, 4)) +
           png_chunk("IDAT", pixels.substr(9)) + iend},
      {"an end that holds data", sig + ihdr + idat + png_chunk("IEND", "Secret"), sig + ihdr + idat + iend},
      {"image data that does not inflate", sig + ihdr + png_chunk("IDAT", "\x78\x9C\xFF\xFF") + iend, std::nullopt},
      {"cut short", (sig + ihdr + idat + iend).substr(0, sig.size() + ihdr.size() + idat.size() + 6), std::nullopt},
      {"no header first", sig + gama + ihdr + idat + iend, std::nullopt},
      {"no PNG", "GIF89a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(keep_png_image_chunks(Bytes::copy_from(c.in))), c.out) << c.name;
  // Kept for the orientation check: the first TIFF structure of no more bytes than a JPEG's
  // EXIF segment holds; a larger one (ExifTool reads it whole) goes, and so does a second.
  const std::string tiff("MM\0*\0\0\0\x08", 8);
  const std::string exif = png_chunk("eXIf", tiff + std::string(65533 - tiff.size(), '\0'));
  EXPECT_EQ(kept(keep_png_image_chunks(Bytes::copy_from(sig + ihdr + exif + png_chunk("eXIf", tiff) + idat + iend), true)),
            sig + ihdr + exif + idat + iend);
  EXPECT_EQ(kept(keep_png_image_chunks(
                Bytes::copy_from(sig + ihdr + png_chunk("eXIf", tiff + std::string(65534 - tiff.size(), '\0')) + idat + iend), true)),
            sig + ihdr + idat + iend);
}

// Image data inflates at most to its rows, each with its filter byte: a picture's to IHDR's
// size (each Adam7 pass apart when interlaced), a frame's to its frame control's.
TEST(MetadataChunks, PngImageDataInflatesToItsRowsAndNoFurther) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string iend = png_chunk("IEND", "");
  auto header = [&](std::uint32_t w, std::uint32_t h, const std::string& depth_type_interlace) {
    return sig + png_chunk("IHDR", be32(w) + be32(h) + depth_type_interlace);
  };
  const std::string rgb = header(2, 2, std::string("\x08\x02\0\0\0", 5));  // rows of 1 + 6 bytes
  const std::string laced = header(2, 2, std::string("\x08\x00\0\0\x01", 5));  // passes of 2, 2 and 3 bytes
  auto idat = [&](std::size_t n) { return png_chunk("IDAT", zlib_of(std::string(n, '\0'))); };
  auto frame = [&](std::uint32_t n, std::uint32_t w, std::uint32_t h, std::uint32_t x = 0, std::uint32_t y = 0) {
    return png_chunk("fcTL", be32(n) + be32(w) + be32(h) + be32(x) + be32(y) + std::string(6, '\0'));
  };
  const std::string actl = png_chunk("acTL", be32(2) + be32(0));
  auto fdat = [&](std::size_t n) { return png_chunk("fdAT", be32(2) + zlib_of(std::string(n, '\0'))); };
  const struct {
    std::string name, in;
    bool kept;
  } cases[] = {
      {"its rows", rgb + idat(14) + iend, true},
      {"fewer than its rows", rgb + idat(7) + iend, false},
      {"a stream that does not end", rgb + png_chunk("IDAT", zlib_of(std::string(14, '\0')).substr(0, 3)) + iend, false},
      {"a byte past its rows", rgb + idat(15) + iend, false},
      {"16 MiB for 2x2", rgb + idat(16 << 20) + iend, false},
      {"interlaced, its passes", laced + idat(7) + iend, true},
      {"interlaced, a byte past its passes", laced + idat(8) + iend, false},
      {"a frame of 1x1, its row", rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 1, 1) + fdat(4) + iend, true},
      {"a frame of 1x1, the picture's rows", rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 1, 1) + fdat(14) + iend,
       false},
      {"a frame past the picture, past the picture's rows",
       rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 1000, 1000) + fdat(15) + iend, false},
      {"a frame of no pixels", rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 0, 0) + fdat(0) + iend, false},
      {"a frame reaching past the picture's edge",
       rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 1, 1, 2, 0) + fdat(4) + iend, false},
      {"a frame at the picture's corner", rgb + actl + frame(0, 2, 2) + idat(14) + frame(1, 1, 1, 1, 1) + fdat(4) + iend,
       true},
      {"a depth its colour type has not", header(2, 2, std::string("\x04\x02\0\0\0", 5)) + idat(1) + iend, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keep_png_image_chunks(Bytes::copy_from(c.in)).has_value(), c.kept) << c.name;
}

// A run of image data that a tool left as the filter kept it is kept again without being
// inflated: data no inflater reads passes only where it stands as it was kept before.
TEST(MetadataChunks, PngImageDataKeptBeforeIsNotInflatedAgain) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string head = sig + png_chunk("IHDR", be32(2) + be32(2) + std::string("\x08\0\0\0\0", 5));
  const std::string iend = png_chunk("IEND", "");
  const std::string good = head + png_chunk("IDAT", zlib_of(std::string(6, '\0'))) + iend;
  const std::string first = *kept(keep_png_image_chunks(Bytes::copy_from(good)));
  // What a tool wrote back, its chunks as they were, with a text chunk added.
  const std::string rewritten = head + png_chunk("tEXt", "Comment\0x") + first.substr(head.size());
  EXPECT_EQ(kept(keep_png_image_chunks(Bytes::copy_from(rewritten), false, first)), first);
  const std::string unreadable = head + png_chunk("IDAT", "\x78\x9C\xFF\xFF") + iend;
  EXPECT_EQ(kept(keep_png_image_chunks(Bytes::copy_from(unreadable), false, unreadable)), unreadable);
  EXPECT_EQ(kept(keep_png_image_chunks(Bytes::copy_from(unreadable), false, first)), std::nullopt);
}

// Every compressed chunk a tool inflates counts, wherever it stands and whatever its type;
// the image data is the filter's to bound.
TEST(MetadataChunks, PngCompressedChunksOfAnyTypeCount) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string head = sig + png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\0\0\0\0", 5));
  const std::string idat = png_chunk("IDAT", zlib_of(std::string("\0\x80", 2)));
  const std::string iend = png_chunk("IEND", "");
  constexpr std::uint64_t kLimit = 1 << 20;
  const std::string big = zlib_of(std::string(2 << 20, '\0'));
  const std::string small = zlib_of(std::string(1000, '\0'));
  const std::string size(4, '\0');  // ExifTool skips the four bytes after the zero byte
  const struct {
    std::string name, in;
    bool within;
  } cases[] = {
      {"zTXt before the image", head + png_chunk("zTXt", std::string("Comment\0\0", 9) + big) + idat + iend, false},
      {"zTXt after IEND", head + idat + iend + png_chunk("zTXt", std::string("Comment\0\0", 9) + big), false},
      {"eXIf of a zero byte and a stream", head + png_chunk("eXIf", std::string(1, '\0') + size + big) + idat + iend, false},
      {"eXIf after an Exif header", head + png_chunk("eXIf", std::string("Exif\0\0\0", 7) + size + big) + idat + iend,
       false},
      {"zxIf", head + png_chunk("zxIf", std::string(1, '\0') + size + big) + idat + iend, false},
      {"a private chunk's stream", head + png_chunk("prVt", big) + idat + iend, false},
      {"small streams together", head + png_chunk("eXIf", std::string(1, '\0') + size + small) +
                                     png_chunk("zTXt", std::string("Comment\0\0", 9) + small) + idat + iend,
       true},
      {"image data", head + png_chunk("IDAT", big) + iend, true},
  };
  for (const auto& c : cases) EXPECT_EQ(compressed_metadata_within(c.in, kLimit), c.within) << c.name;
}

TEST(MetadataChunks, GifKeepsOnlyWhatDecidesItsPixelsAndTiming) {
  const std::string head = std::string("GIF89a\x02\0\x01\0\x80\0\0", 13) + std::string("\0\0\0\xFF\xFF\xFF", 6);
  auto app = [](const std::string& id, const std::string& data) {
    return "\x21\xFF\x0B" + id + static_cast<char>(data.size()) + data + std::string(1, '\0');
  };
  const std::string loop = app("NETSCAPE2.0", std::string("\x01\0\0", 3));
  const std::string control = std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
  const std::string other_control = std::string("\x21\xF9\x04\x01\x14\x00\x01\x00", 8);
  const std::string image = std::string("\x2C\0\0\0\0\x02\0\x01\0\0\x02\x02\x44\x01\0", 15);
  const std::string text = std::string("\x21\x01\x0C", 3) + std::string(12, '\0') + "\x06Secret" + std::string(1, '\0');
  const std::string comment = std::string("\x21\xFE\x06", 3) + "Secret" + std::string(1, '\0');
  const std::string file = head + loop + app("MGKIPTC0000", "\x1C\x02\x50\0\x06Secret") + app("MGK8BIM0000", "Secret") +
                           app("XMP DataXMP", "Secret") + app("SECRET01abc", "Secret") + comment + control + image +
                           other_control + text + control + comment + image + ";Secret after the trailer";
  const std::string want = head + loop + control + image + control + image + ";";
  const struct {
    std::string name, in;
    std::optional<std::string> out;
  } cases[] = {
      {"hidden blocks", file, want},
      {"no trailer after a whole block", head + control + image, head + control + image + ";"},
      {"cut inside an image", (head + image).substr(0, head.size() + 12), std::nullopt},
      {"cut inside the colour table", head.substr(0, 15), std::nullopt},
      // Of the loop and control extensions their own block alone, of the loop extension the
      // first: decoders read the rest differently (ImageMagick took a delay or a play count
      // from an extra sub-block).
      {"sub-blocks after the loop and control blocks",
       head + loop.substr(0, loop.size() - 1) + "\x06Secret" + std::string(1, '\0') +
           control.substr(0, control.size() - 1) + "\x06Secret" + std::string(1, '\0') + image + ";",
       head + loop + control + image + ";"},
      {"a second loop extension", head + loop + image + app("NETSCAPE2.0", std::string("\x01\x05\0", 3)) + image + ";",
       head + loop + image + image + ";"},
      {"loop and control blocks of another size",
       head + app("NETSCAPE2.0", "\x01\0\0Secret") + std::string("\x21\xF9\x06\0\x0A\0\0Se\0", 10) + image + ";",
       head + image + ";"},
      {"reserved bits of a control", head + std::string("\x21\xF9\x04\xE1\x0A\x00\x00\x00", 8) + image + ";",
       head + std::string("\x21\xF9\x04\x01\x0A\x00\x00\x00", 8) + image + ";"},
      // The image data ends at its end code (clear, 0, end: 9 bits): the bits after it in
      // its byte and the sub-blocks after it are no pixel.
      {"data after the end code",
       head + image.substr(0, 11) + std::string("\x02\x44\xFF\x06Secret", 10) + std::string(1, '\0') + ";",
       head + image + ";"},
      {"a code size no decoder reads", head + image.substr(0, 10) + "\x0C" + image.substr(11) + ";", std::nullopt},
      {"unknown block", head + "\x55" + image + ";", std::nullopt},
      {"no GIF", "GIF8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(keep_gif_image_blocks(Bytes::copy_from(c.in))), c.out) << c.name;
}

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string le24(std::uint32_t v) { return le32(v).substr(0, 3); }
std::string riff_chunk(const std::string& type, const std::string& data) {
  return type + le32(static_cast<std::uint32_t>(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}
std::string riff(const std::string& body) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + body.size())) + "WEBP" + body; }
// A VP8L bitstream header of `w` x `h`, then some bytes standing for its data.
std::string vp8l(std::uint32_t w, std::uint32_t h) {
  return riff_chunk("VP8L", "\x2F" + le32((w - 1) | ((h - 1) << 14)) + "pixels");
}
std::string vp8x(std::uint8_t flags, std::uint32_t w, std::uint32_t h) {
  return riff_chunk("VP8X", std::string(1, static_cast<char>(flags)) + std::string(3, '\0') + le24(w - 1) + le24(h - 1));
}
std::string anmf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::string& inner) {
  return riff_chunk("ANMF", le24(x / 2) + le24(y / 2) + le24(w - 1) + le24(h - 1) + le24(100) + "\x02" + inner);
}

TEST(MetadataChunks, WebpKeepsOnlyWhatDecidesItsPixels) {
  const std::string anim = riff_chunk("ANIM", std::string("\0\0\0\0\0\0", 6));
  const std::string secret = riff_chunk("EXIF", "Secret") + riff_chunk("XMP ", "Secret") + riff_chunk("SECR", "Secret");
  const std::string iccp = riff_chunk("ICCP", "profile");
  const std::string frame = anmf(2, 2, 4, 4, vp8l(4, 4));
  // EXIF (0x08), XMP (0x04), ICC (0x20), animation (0x02) and a reserved bit (0x80).
  const std::string animated = riff(vp8x(0xAE, 8, 8) + iccp + anim + secret + frame +
                                    anmf(0, 0, 8, 8, riff_chunk("SECR", "Secret") + vp8l(8, 8) + riff_chunk("UNKN", "x")));
  const std::string animated_kept = riff(vp8x(0x02, 8, 8) + anim + frame + anmf(0, 0, 8, 8, vp8l(8, 8)));
  const std::string vp8 = riff_chunk("VP8 ", std::string("\x10\0\0\x9D\x01\x2A\x03\0\x05\0pixels", 16));
  std::string reserved = vp8x(0x10, 3, 5);
  reserved[9] = 'S';
  const struct {
    std::string name, in;
    std::optional<std::string> out;
  } cases[] = {
      {"simple", riff(vp8l(3, 5) + secret) + "after", riff(vp8l(3, 5))},
      {"still with metadata", riff(vp8x(0x0C, 3, 5) + secret + vp8l(3, 5)), riff(vp8x(0x00, 3, 5) + vp8l(3, 5))},
      {"animation with metadata", animated, animated_kept},
      // Alpha beside a lossy bitstream only: a lossless one carries its own.
      {"alpha beside a lossless bitstream", riff(vp8x(0x10, 3, 5) + riff_chunk("ALPH", "Secret") + vp8l(3, 5)),
       riff(vp8x(0x10, 3, 5) + vp8l(3, 5))},
      {"alpha beside a lossy bitstream, reserved header bytes", riff(reserved + riff_chunk("ALPH", "alpha") + vp8),
       riff(vp8x(0x10, 3, 5) + riff_chunk("ALPH", "alpha") + vp8)},
      // What libwebp's demuxer refuses.
      {"frame past the canvas", riff(vp8x(0x02, 8, 8) + anim + anmf(6, 0, 4, 4, vp8l(4, 4))), std::nullopt},
      {"bitstream larger than its frame says", riff(vp8x(0x02, 8, 8) + anim + anmf(0, 0, 4, 4, vp8l(9, 4))), std::nullopt},
      {"frame cut short", animated.substr(0, animated.size() - 5), std::nullopt},
      {"frame before the animation's parameters", riff(vp8x(0x02, 8, 8) + frame + anim), std::nullopt},
      {"frame without a bitstream", riff(vp8x(0x02, 8, 8) + anim + anmf(0, 0, 4, 4, riff_chunk("ALPH", "a"))), std::nullopt},
      {"still not the canvas", riff(vp8x(0x00, 8, 8) + vp8l(4, 4)), std::nullopt},
      {"bad bitstream header", riff(riff_chunk("VP8L", "\x2E" + std::string(8, '\0'))), std::nullopt},
      {"not WebP", "RIFF\x04\0\0\0WAVE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(keep_webp_image_chunks(Bytes::copy_from(c.in))), c.out) << c.name;
  // Anything else passes through the dispatcher as it is.
  EXPECT_EQ(kept(keep_picture_blocks(Bytes::copy_from("\xFF\xD8 jpeg"))), "\xFF\xD8 jpeg");
  EXPECT_EQ(kept(keep_picture_blocks(Bytes::copy_from(riff(vp8l(3, 5)) + "x"))), riff(vp8l(3, 5)));
}

TEST(MetadataChunks, Mp4DecoderConfigurationKeepsNoSeiOrMetadata) {
  auto array = [](int type, const std::string& unit) {
    return std::string(1, static_cast<char>(0x80 | type)) + std::string("\0\x01", 2) +
           std::string(1, '\0') + static_cast<char>(unit.size()) + unit;
  };
  const std::string config(22, '\x01');
  const std::string vps = array(32, "vps"), sps = array(33, "sps"), pps = array(34, "pps");
  const std::string hvcc = box("hvcC", config + "\x06" + vps + array(39, "SecretPrefix") + sps + pps +
                                           array(40, "SecretSuffix") + array(62, "SecretUnnamed"));
  const std::string hvcc_kept = box("hvcC", config + "\x03" + vps + sps + pps);
  const std::string visual(78, '\0');
  auto movie = [&](const std::string& entry_box, std::uint32_t offset) {
    const std::string stsd = box("stsd", std::string("\0\0\0\0\0\0\0\x01", 8) + box("hvc1", visual + entry_box + box("pasp", "11111111")));
    const std::string stco = box("stco", std::string("\0\0\0\0\0\0\0\x01", 8) + be32(offset));
    return box("moov", box("trak", box("mdia", box("minf", box("stbl", stsd + stco)))));
  };
  const std::string ftyp = box("ftyp", "isom");
  const std::string mdat = box("mdat", "frames");
  // Media data first: no offset moves.
  const std::string data_first = ftyp + mdat + movie(hvcc, 20);
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(data_first))), ftyp + mdat + movie(hvcc_kept, 20));
  // The movie first: the chunk offsets follow the data.
  const std::string movie_first = ftyp + movie(hvcc, 500) + mdat;
  const std::uint32_t shorter = static_cast<std::uint32_t>(hvcc.size() - hvcc_kept.size());
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(movie_first))), ftyp + movie(hvcc_kept, 500 - shorter) + mdat);
  // AV1: a sequence header kept, a metadata OBU (type 5) and a padding OBU (15) not.
  const std::string av1c = box("av1C", std::string("\x81\0\0\0", 4) + std::string("\x0A\x03seq", 5) +
                                           std::string("\x2A\x06Secret", 8) + std::string("\x7A\x06Secret", 8));
  auto av1_movie = [&](const std::string& c) {
    return box("moov", box("trak", box("mdia", box("minf", box("stbl", box("stsd", std::string("\0\0\0\0\0\0\0\x01", 8) + box("av01", visual + c)))))));
  };
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(ftyp + mdat + av1_movie(av1c)))),
            ftyp + mdat + av1_movie(box("av1C", std::string("\x81\0\0\0", 4) + std::string("\x0A\x03seq", 5))));
  // Nothing to take out: the same bytes; boxes that do not add up: none.
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(ftyp + mdat))), ftyp + mdat);
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(ftyp + be32(400) + "moov"))), std::nullopt);
  EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(ftyp + movie(box("hvcC", "short"), 20)))), std::nullopt);
}

TEST(MetadataChunks, WebmAv1ConfigurationKeepsNoMetadataAndNoPositionMoves) {
  // An element with a one-byte size, or (a segment, as muxers write it) an eight-byte one.
  auto el = [](const std::string& id, const std::string& data) {
    return id + static_cast<char>(0x80 | data.size()) + data;
  };
  auto segment = [](const std::string& data) {
    return std::string("\x18\x53\x80\x67\x01\0\0\0\0\0\0", 11) + static_cast<char>(data.size()) + data;
  };
  const std::string header = el("\x1A\x45\xDF\xA3", el("\x42\x82", "webm"));
  const std::string seq = std::string("\x81\0\0\0", 4) + std::string("\x0A\x03seq", 5);
  const std::string meta = std::string("\x2A\x06Secret", 8);
  auto file = [&](const std::string& codec, const std::string& private_data) {
    const std::string entry = el("\xAE", el("\xD7", "\x01") + el("\x86", codec) + el("\x63\xA2", private_data));
    return header + segment(el("\x16\x54\xAE\x6B", entry) + el("\x1F\x43\xB6\x75", "frames"));
  };
  // The metadata OBU goes, and a Void of its eight bytes (ID, size, six zeros) follows the
  // shortened CodecPrivate inside the track entry: every size and position stays as it was.
  const std::string with = file("V_AV1", seq + meta);
  std::string expected = with;
  const std::size_t at = with.find(std::string("\x63\xA2", 2)) + 2;
  expected.replace(at, 1 + seq.size() + meta.size(),
                   static_cast<char>(0x80 | seq.size()) + seq + "\xEC\x86" + std::string(6, '\0'));
  EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(with))), expected);
  // No metadata, or another codec's configuration: the same bytes.
  EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(file("V_AV1", seq)))), file("V_AV1", seq));
  EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(file("V_VP9", seq + meta)))), file("V_VP9", seq + meta));
  // An element running past the end: none.
  EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(with.substr(0, with.size() - 3)))), std::nullopt);
}

// Vorbis headers as Matroska carries them: the count less one, the Xiph-laced sizes of the
// first two, then the three headers.
std::string vorbis_private(const std::string& identification, const std::string& comment, const std::string& setup) {
  std::string out(1, '\x02');
  for (std::size_t size : {identification.size(), comment.size()}) {
    out.append(size / 255, '\xFF');
    out.push_back(static_cast<char>(size % 255));
  }
  return out + identification + comment + setup;
}

TEST(MetadataChunks, WebmVorbisTrackKeepsNoVendorOrComment) {
  // Elements with two-byte sizes: the headers pass 127 bytes.
  auto el = [](const std::string& id, const std::string& data) {
    return id + static_cast<char>(0x40 | (data.size() >> 8)) + static_cast<char>(data.size() & 0xFF) + data;
  };
  auto file = [&](const std::string& private_data) {
    const std::string entry = el("\xAE", el("\xD7", "\x01") + el("\x86", "A_VORBIS") + el("\x63\xA2", private_data));
    return el("\x1A\x45\xDF\xA3", el("\x42\x82", "webm")) + el("\x16\x54\xAE\x6B", entry);
  };
  auto le32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::string identification = std::string("\x01vorbis", 7) + std::string(23, '\x01');
  const std::string setup = std::string("\x05vorbis", 7) + "codebooks";
  const std::string vendor = "Lavf SecretEncoder";
  const std::string comments[] = {"LOCATION=SecretPlace", "GPS=+48.8577+002.2950/", std::string(300, 'x')};
  std::string comment = std::string("\x03vorbis", 7) + le32(static_cast<std::uint32_t>(vendor.size())) + vendor + le32(3);
  for (const auto& c : comments) comment += le32(static_cast<std::uint32_t>(c.size())) + c;
  comment += "\x01";
  const std::string empty = std::string("\x03vorbis", 7) + std::string(8, '\0') + "\x01";
  const std::string with = file(vorbis_private(identification, comment, setup));
  const auto got = kept(keep_webm_decoder_configuration(Bytes::copy_from(with)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), with.size());  // no position moves
  for (const char* secret : {"Secret", "GPS", "xxxx"}) EXPECT_EQ(got->find(secret), std::string::npos) << secret;
  const std::string headers = vorbis_private(identification, empty, setup);
  const std::size_t at = with.find(std::string("\x63\xA2", 2)) + 2;
  EXPECT_EQ(got->substr(at, 2 + headers.size()), std::string("\x40", 1) + static_cast<char>(headers.size()) + headers);
  EXPECT_EQ(static_cast<unsigned char>((*got)[at + 2 + headers.size()]), 0xECu);  // a Void fills the rest
  // Headers that do not read: none.
  EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(file(vorbis_private(identification, "\x03", setup))))),
            std::nullopt);
}

// Inputs that once took a reader of untrusted bytes past its memory, its stack or a defined
// result: each reader gives its answer for them (the sanitizer run checks how).
// An AVIF whose picture is located 20,000 times over the same bytes, beside a second picture
// no reference asks for: the media data holds those bytes once, and the other's not at all.
TEST(MetadataChunks, AvifMediaDataHoldsEachKeptByteOnce) {
  auto be16 = [](std::uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  const std::string coded(1000, 'P');
  const std::string ftyp = box("ftyp", "avif" + be32(0) + "avifmif1");
  const std::uint32_t at = static_cast<std::uint32_t>(ftyp.size() + 8);
  const std::string mdat = box("mdat", coded + "HiddenPicture");
  std::string iloc = std::string("\0\0\0\0\x44\0", 6) + be16(2);
  iloc += be16(1) + be16(0) + be16(20000);
  for (int i = 0; i < 20000; ++i) iloc += be32(at) + be32(1000);
  iloc += be16(2) + be16(0) + be16(1) + be32(at + 1000) + be32(13);
  auto infe = [&](std::uint32_t id, const std::string& name) {
    return box("infe", std::string("\x02\0\0\0", 4) + be16(id) + be16(0) + "av01" + name + '\0');
  };
  const std::string ipco = box("ispe", be32(0) + be32(64) + be32(64)) + box("av1C", "\x81\0\x0c\0");
  const std::string ipma = be32(0) + be32(2) + be16(1) + "\x02\x01\x82" + be16(2) + "\x02\x01\x82";
  const std::string meta = box("meta", be32(0) + box("hdlr", be32(0) + be32(0) + "pict" + std::string(12, '\0') + "HiddenName\0") +
                                           box("pitm", be32(0) + be16(1)) + box("iloc", iloc) +
                                           box("iinf", be32(0) + be16(2) + infe(1, "") + infe(2, "HiddenName")) +
                                           box("iprp", box("ipco", ipco) + box("ipma", ipma)));
  const std::string file = ftyp + mdat + meta;
  const auto header = discover::read_picture_header(
      std::span(reinterpret_cast<const std::byte*>(file.data()), file.size()));
  ASSERT_TRUE(header);
  EXPECT_EQ(std::pair(header->width, header->height), std::pair(64u, 64u));
  const auto out = kept(keep_avif_picture(Bytes::copy_from(file)));
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(coded), std::string::npos);
  EXPECT_LT(out->size(), coded.size() + 20000 * 8 + 400);  // the locations, and the bytes once
  EXPECT_EQ(std::count(out->begin(), out->end(), 'P'), 1000);
  EXPECT_EQ(out->find("Hidden"), std::string::npos);
  EXPECT_EQ(kept(keep_avif_picture(Bytes::copy_from(*out))), out);
}

TEST(MetadataChunks, ReadersHoldForEveryInput) {
  // A JPEG XL codestream whose one extra channel is a spot colour (four 16-bit floats, read
  // as one 64-bit field), then a colour encoding that wants an ICC profile.
  {
    std::string bits;  // '0' and '1', least significant first within each byte
    auto put = [&](std::uint32_t v, unsigned n) {
      for (unsigned i = 0; i < n; ++i) bits.push_back((v >> i) & 1 ? '1' : '0');
    };
    put(1, 1), put(7, 5), put(1, 3);           // small size, height 64, ratio 1:1
    put(0, 1), put(0, 1);                      // metadata not all default, no extra fields
    put(0, 1), put(0, 2);                      // 8-bit integer samples
    put(0, 1);                                 // no 16-bit buffers
    put(1, 2);                                 // one extra channel
    put(0, 1), put(2, 2), put(0, 4);           // not all default, type 2 (spot colour)
    put(0, 1), put(0, 2), put(0, 2), put(0, 2);  // 8 bits, no dimension shift, no name
    put(0xFFFFFFFF, 32), put(0xFFFFFFFF, 32);  // the spot colour
    put(0, 1), put(0, 1), put(1, 1);           // not XYB, colour encoding not default, ICC
    std::string code("\xFF\x0A", 2);
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      unsigned byte = 0;
      for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) byte |= (bits[i + k] == '1' ? 1u : 0u) << k;
      code.push_back(static_cast<char>(byte));
    }
    EXPECT_TRUE(jxl_has_icc_profile(code + std::string(4, '\0')));
  }
  // A GIF frame's data that is one sub-block size byte, at the very end of its buffer.
  {
    const std::vector<std::byte> blocks = {std::byte{0x05}};
    discover::GifLzwCodes codes(2, blocks);
    EXPECT_FALSE(codes.next());
  }
  // 200,000 boxes or elements, each inside the one before: none, and the stack holds.
  {
    constexpr std::uint32_t kDepth = 200000;
    std::string boxes;
    for (std::uint32_t i = 0; i < kDepth; ++i) boxes += be32(8 * (kDepth - i)) + "moov";
    EXPECT_EQ(kept(keep_mp4_decoder_configuration(Bytes::copy_from(boxes))), std::nullopt);
    std::string elements;
    for (std::uint32_t i = 0; i < kDepth; ++i) {
      const std::uint64_t size = std::uint64_t{9} * (kDepth - 1 - i);
      elements += "\xAE\x01";
      for (int shift = 48; shift >= 0; shift -= 8) elements.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(elements))), std::nullopt);
  }
  // An AV1 configuration that gives up a single byte (a metadata OBU header without a size,
  // at its end): too little for a Void, so its size field takes the byte.
  {
    auto el = [](const std::string& id, const std::string& data) {
      return id + static_cast<char>(0x80 | data.size()) + data;
    };
    const std::string seq = std::string("\x81\0\0\0", 4) + std::string("\x0A\x03seq", 5);
    auto file = [&](const std::string& codec_private) {
      return el("\x1A\x45\xDF\xA3", el("\x42\x82", "webm")) +
             el("\x16\x54\xAE\x6B", el("\xAE", el("\x86", "V_AV1") + codec_private));
    };
    const std::string with = file(el("\x63\xA2", seq + "\x28"));
    EXPECT_EQ(kept(keep_webm_decoder_configuration(Bytes::copy_from(with))),
              file(std::string("\x63\xA2\x40", 3) + static_cast<char>(seq.size()) + seq));
  }
}

}  // namespace
}  // namespace vex::validate
