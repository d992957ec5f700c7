// Reading ffprobe's and ImageMagick's output into discoveries, over hand-written outputs of
// the shapes the tools print.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discover/ffmpeg_output.h"
#include "discover/magick_output.h"

namespace vex::discover {
namespace {

using ffmpeg::parse_discovery;
using ffmpeg::parse_ffmpeg_output;

// `streams` is a comma-joined list of stream objects, and an empty string gives an empty array.
// Nothing is escaped, so the arguments have to be valid JSON text already. The default format name
// is the comma-separated list that ffprobe prints for the whole MP4 family.
std::string probe(std::string streams, std::string format = "mov,mp4,m4a,3gp,3g2,mj2") {
  return R"({"programs":[],"streams":[)" + streams + R"(],"format":{"format_name":")" + format +
         "\"}}\n";
}

// An empty `frames` or `pix` leaves its key out instead of writing an empty string, so a case can
// tell "no count" from a count of "0". The object has no codec_type: the parser must recognise a
// video stream without it. The frame count is a JSON string while the sizes are numbers, as
// ffprobe prints them.
std::string video(std::string codec, int w, int h, std::string frames = "",
                  std::string pix = "") {
  std::string s = R"({"codec_name":")" + codec + R"(","width":)" + std::to_string(w) +
                  R"(,"height":)" + std::to_string(h);
  if (!frames.empty()) s += R"(,"nb_read_frames":")" + frames + "\"";
  if (!pix.empty()) s += R"(,"pix_fmt":")" + pix + "\"";
  return s + "}";
}

std::string audio(std::string codec) { return R"({"codec_name":")" + codec + R"("})"; }

// An empty audio codec stands both for a file without an audio stream and for one whose audio
// codec is dropped, such as Opus beside H.264 in the table below.
InputFile mp4(Mp4VideoCodec v, std::optional<Mp4AudioCodec> a) {
  return InputFile(VideoStreamFormat(VideoStreamFormat::Mp4{v, a}));
}
InputFile webm(WebmVideoCodec v, std::optional<WebmAudioCodec> a) {
  return InputFile(VideoStreamFormat(VideoStreamFormat::Webm{v, a}));
}
InputFile image(ImageFormat f) { return InputFile(ImageInput{f, false}); }

// An empty `expected` means that the output parses but yields no discovery. Output that does not
// parse at all is covered by RefusesMalformedOutput.
struct ProbeCase {
  const char* name;
  std::string output;
  std::optional<Discovery> expected;
  // This is not always a copy of the probe's value: the provisional AVIF and the WebP of one
  // counted frame both have yuv420p in their input, yet expect nothing here.
  std::optional<std::string> pix_fmt;
};

TEST(FfprobeDiscovery, DecidesKindFormatSizeAndFrames) {
  const WebmVideoCodec vp8{AlphaCodec{false, WebmAlphaCodec::Vp8}};
  const WebmVideoCodec vp9{AlphaCodec{false, WebmAlphaCodec::Vp9}};
  const WebmVideoCodec av1{WebmVideoCodec::Av1{}};
  // The frame count can change the kind as well as the number. For AV1, "1" gives an AVIF
  // animation with no count, "30" gives a video, and a missing count falls back to the container.
  // For WebP, "0" with a real size gives a still, while "1", a missing count or a width of 0 gives
  // an animation with no count. A GIF is an animation either way, but "1" leaves its count empty
  // and "12" is kept.
  const std::vector<ProbeCase> cases = {
      {"still png", probe(video("png", 640, 480, "1", "rgb24"), "png_pipe"),
       Discovery{image(ImageFormat::Png), 640, 480, {}}, "rgb24"},
      {"gif of one frame", probe(video("gif", 10, 20, "1"), "gif"),
       Discovery{InputFile(AnimationFormat::Gif), 10, 20, {}}, {}},
      {"gif of 12 frames", probe(video("gif", 10, 20, "12"), "gif"),
       Discovery{InputFile(AnimationFormat::Gif), 10, 20, 12u}, {}},
      {"apng", probe(video("apng", 32, 32, "+3"), "apng"),
       Discovery{InputFile(AnimationFormat::Apng), 32, 32, 3u}, {}},
      {"jxl", probe(video("jpegxl", 8, 9, "1"), "jpegxl_pipe"), Discovery{image(ImageFormat::Jxl), 8, 9, {}}, {}},
      {"h264 with aac", probe(video("h264", 64, 48, "30", "yuv420p") + "," + audio("aac")),
       Discovery{mp4(Mp4VideoCodec::H264, Mp4AudioCodec::Aac), 64, 48, 30u}, "yuv420p"},
      {"h264 with opus drops the audio codec",
       probe(audio("opus") + "," + video("h264", 64, 48, "30")),
       Discovery{mp4(Mp4VideoCodec::H264, std::nullopt), 64, 48, 30u}, {}},
      {"hevc", probe(video("hevc", 64, 48, "2")),
       Discovery{mp4(Mp4VideoCodec::H265, std::nullopt), 64, 48, 2u}, {}},
      {"vp9 with vorbis",
       probe(video("vp9", 64, 48, "5", "yuv420p") + "," + audio("vorbis"), "matroska,webm"),
       Discovery{webm(vp9, WebmAudioCodec::Vorbis), 64, 48, 5u}, "yuv420p"},
      {"vp8 with aac drops the audio codec",
       probe(video("vp8", 64, 48, "5") + "," + audio("aac"), "matroska,webm"),
       Discovery{webm(vp8, std::nullopt), 64, 48, 5u}, {}},
      {"av1 of one frame is a provisional avif", probe(video("av1", 50, 40, "1", "yuv420p")),
       Discovery{InputFile(AnimationFormat::Avif), 50, 40, {}}, {}},
      {"av1 in mp4", probe(video("av1", 50, 40, "30")),
       Discovery{mp4(Mp4VideoCodec::Av1, std::nullopt), 50, 40, 30u}, {}},
      {"av1 in webm", probe(video("av1", 50, 40, "30") + "," + audio("opus"), "matroska,webm"),
       Discovery{webm(av1, WebmAudioCodec::Opus), 50, 40, 30u}, {}},
      {"av1 without a count goes by the container", probe(video("av1", 50, 40), "matroska,webm"),
       Discovery{webm(av1, std::nullopt), 50, 40, {}}, {}},
      {"webp of width 0", probe(video("webp", 0, 32, "0"), "webp_pipe"),
       Discovery{InputFile(AnimationFormat::Webp), 0, 32, {}}, {}},
      {"webp without a count", probe(video("webp", 32, 32), "webp_pipe"),
       Discovery{InputFile(AnimationFormat::Webp), 32, 32, {}}, {}},
      // FFmpeg reports an animated WebP as one frame: ImageMagick decides.
      {"webp of one counted frame", probe(video("webp", 32, 32, "1", "yuv420p"), "webp_pipe"),
       Discovery{InputFile(AnimationFormat::Webp), 32, 32, {}}, {}},
      {"webp of no counted frame", probe(video("webp", 32, 32, "0"), "webp_pipe"),
       Discovery{image(ImageFormat::Webp), 32, 32, {}}, {}},
      {"first video stream wins", probe(video("hevc", 7, 8, "2") + "," + video("h264", 64, 48, "3")),
       Discovery{mp4(Mp4VideoCodec::H265, std::nullopt), 7, 8, 2u}, {}},
      {"jpeg in its own container", probe(video("mjpeg", 7, 8, "1"), "jpeg_pipe"),
       Discovery{image(ImageFormat::Jpeg), 7, 8, {}}, {}},
      // The rewrite keeps the first stream of each type: a later one is not what it keeps.
      {"unknown first video stream",
       probe(R"({"codec_name":"mpeg4","codec_type":"video"},)" + video("h264", 64, 48, "3")),
       std::nullopt, {}},
      {"unknown first audio stream",
       probe(video("h264", 64, 48, "3") + R"(,{"codec_name":"mp3","codec_type":"audio"},)" +
             audio("aac")),
       Discovery{mp4(Mp4VideoCodec::H264, std::nullopt), 64, 48, 3u}, {}},
      {"an audio codec name makes an audio stream",
       probe(R"({"codec_name":"aac","width":64,"height":48})"), std::nullopt, {}},
      {"unknown stream only", probe(audio("mp3")), std::nullopt, {}},
      {"no streams", probe(""), std::nullopt, {}},
      {"unreadable frame count is unknown", probe(video("h264", 64, 48, "abc")), std::nullopt, {}},
      {"frame count with a space is unknown", probe(video("h264", 64, 48, " 3")), std::nullopt, {}},
      {"width beyond 16 bits is unknown", probe(video("h264", 70000, 48, "3")), std::nullopt, {}},
      // Streams that are neither audio nor video nor named (data streams) are left out.
      {"data stream of a timecode track", probe(video("h264", 4, 4, "2") + ",{}"),
       Discovery{mp4(Mp4VideoCodec::H264, std::nullopt), 4, 4, 2u}, {}},
      {"stream without codec name alone", probe(R"({"width":1,"height":1})"), std::nullopt, {}},
      {"null keys count as absent",
       probe(R"({"codec_name":"png","width":5,"height":6,"pix_fmt":null,"nb_read_frames":null})",
             "png_pipe"),
       Discovery{image(ImageFormat::Png), 5, 6, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_ffmpeg_output(c.output);
    // The result is dereferenced on the next line, so a parse failure has to stop here. ASSERT
    // leaves the whole test, so the rows after a failing one do not run.
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto got = parse_discovery(std::move(*parsed));
    EXPECT_EQ(got.discovery, c.expected);
    EXPECT_EQ(got.pix_fmt, c.pix_fmt);
  }
}

TEST(FfprobeDiscovery, AlphaTagAndImageSequenceBrand) {
  // VP8 and VP9 alpha is announced by the container's alpha_mode tag.
  auto tagged = parse_ffmpeg_output(
      probe(R"({"codec_name":"vp8","width":4,"height":4,"pix_fmt":"yuv420p","nb_read_frames":"3","tags":{"alpha_mode":"1"}})",
            "matroska,webm"));
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(parse_discovery(std::move(*tagged)).alpha_mode);
  // This stream has no tags object at all, which must read as no alpha and not as an error.
  auto untagged = parse_ffmpeg_output(probe(video("vp9", 4, 4, "3", "yuv420p"), "matroska,webm"));
  ASSERT_TRUE(untagged);
  EXPECT_FALSE(parse_discovery(std::move(*untagged)).alpha_mode);

  // An AVIF sequence probes as MP4 with AV1; its brand tells it apart.
  auto sequence = parse_ffmpeg_output(
      R"({"streams":[)" + video("av1", 8, 6, "5", "gbrp") +
      R"(],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","tags":{"major_brand":"avis"}}})");
  ASSERT_TRUE(sequence);
  // Both probes have AV1, the same format name and 5 frames, so neither the codec nor the count
  // can separate them. The brand "avis" gives an animation that keeps its count of 5, while "isom"
  // below gives an MP4 video.
  EXPECT_EQ(parse_discovery(std::move(*sequence)).discovery,
            (Discovery{InputFile(AnimationFormat::Avif), 8, 6, 5u}));
  auto movie = parse_ffmpeg_output(
      R"({"streams":[)" + video("av1", 8, 6, "5") +
      R"(],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","tags":{"major_brand":"isom"}}})");
  ASSERT_TRUE(movie);
  EXPECT_EQ(parse_discovery(std::move(*movie)).discovery,
            (Discovery{mp4(Mp4VideoCodec::Av1, std::nullopt), 8, 6, 5u}));
}

TEST(FfprobeDiscovery, WhatIsStoredIsWhatIsMeasured) {
  // A picture codec first in a video container is neither a picture nor a video.
  for (const char* container : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"}) {
    for (const char* codec : {"mjpeg", "png", "jpegxl", "webp", "gif", "apng"}) {
      SCOPED_TRACE(std::string(codec) + " in " + container);
      // The second stream is a perfectly readable H.264 video. If the picture stream were skipped,
      // the discovery would be an MP4 or WebM candidate of 4096x4096 with 5000 frames, so the
      // empty result shows that the first stream still decides.
      auto parsed = parse_ffmpeg_output(
          probe(video(codec, 64, 64, "1") + "," + video("h264", 4096, 4096, "5000"), container));
      ASSERT_TRUE(parsed);
      auto got = parse_discovery(std::move(*parsed));
      EXPECT_EQ(got.discovery, std::nullopt);
      // An empty discovery alone looks the same as an unknown codec; this flag tells the two
      // apart.
      EXPECT_TRUE(got.picture_in_video_container);
    }
  }
  // The largest decoded frame of the chosen stream sizes it; other streams' frames do not.
  auto resized = parse_ffmpeg_output(
      R"({"frames":[{"stream_index":0,"width":16,"height":16},{"stream_index":1},)"
      R"({"stream_index":0,"width":4096,"height":300},{"stream_index":0,"width":8,"height":2160},)"
      R"({"stream_index":2,"width":9000,"height":9000}],"streams":[)"
      R"({"index":0,"codec_name":"h264","codec_type":"video","width":16,"height":16,"nb_read_frames":"3"},)"
      R"({"index":1,"codec_name":"aac","codec_type":"audio"},)"
      R"({"index":2,"codec_name":"h264","codec_type":"video","width":9000,"height":9000}],)"
      R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
  ASSERT_TRUE(resized) << resized.error().message();
  // Each side takes its own maximum: the frames of stream 0 are 16x16, 4096x300 and 8x2160, which
  // gives 4096x2160 although no single frame has that size. The 16x16 declared by the stream is
  // overruled, the 9000x9000 of stream 2 is ignored, and the entry for stream 1, which has no
  // size, must not break the parse.
  EXPECT_EQ(parse_discovery(std::move(*resized)).discovery,
            (Discovery{mp4(Mp4VideoCodec::H264, Mp4AudioCodec::Aac), 4096, 2160, 3u}));
}

TEST(FfprobeDiscovery, DeclaredFrameCount) {
  using ffmpeg::DeclaredFrames;
  struct Case {
    const char* name;
    // The values are, in order, the sample count, the duration in seconds and the frame rate of
    // the stream.
    DeclaredFrames stream;
    // Duration of the container in seconds, used when the stream declares none of its own.
    std::optional<double> container;
    std::optional<std::uint64_t> expected;
  };
  // A duration counts only together with a rate: 86400 s at 25 per second gives 2160000, and the
  // container's 10 s is ignored because the stream has its own duration. With no stream duration,
  // 60 s at 30 gives 1800. When both a sample count and a product exist the larger wins, so 10
  // against 100 * 30 gives 3000.
  const std::vector<Case> cases = {
      {"nothing declared", {}, 10.0, std::nullopt},
      {"sample count", {900, std::nullopt, std::nullopt}, std::nullopt, 900u},
      {"stream duration times rate", {std::nullopt, 86400.0, 25.0}, 10.0, 2160000u},
      {"container duration when the stream has none", {std::nullopt, std::nullopt, 30.0}, 60.0,
       1800u},
      {"the larger of both", {10, 100.0, 30.0}, std::nullopt, 3000u},
      {"a duration without a rate", {std::nullopt, 100.0, std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg::declared_frame_count(c.stream, c.container), c.expected) << c.name;
  }
  // Read from the entries of the probe that does not decode.
  auto parsed = parse_ffmpeg_output(
      R"({"streams":[{"codec_name":"vp9","codec_type":"video","width":16,"height":16,)"
      R"("avg_frame_rate":"30000/1001","duration":"N/A"}],)"
      R"("format":{"format_name":"matroska,webm","duration":"3600.000000"}})");
  ASSERT_TRUE(parsed);
  // at() and std::get throw if the stream is missing or was read as another variant, so a wrong
  // classification fails the test here.
  const auto& stream = std::get<ffmpeg::FfMpegVideoStream>(parsed->streams.at(0));
  // The stream's "N/A" must read as no duration, so the container's 3600 s is used. At 30000/1001
  // frames per second that is about 107892.1, and the fraction is lost.
  EXPECT_EQ(ffmpeg::declared_frame_count(stream.declared, parsed->duration), 107892u);
}

TEST(FfprobeDiscovery, RefusesMalformedOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::string message;  // empty: any message
  };
  // The rows for a wrong shape pin the exact message. The rows for broken JSON text ask just for a
  // failure, since their wording comes from the parser. Text after the value is refused even when
  // it is a second complete document, although the newline that probe() appends is accepted.
  const std::vector<Case> cases = {
      {"stream that is no object", probe(R"("video")"),
       "data did not match any variant of untagged enum FfMpegStream"},
      {"no format", R"({"streams":[]})", "missing field `format`"},
      {"no streams", R"({"format":{"format_name":"png_pipe"}})", "missing field `streams`"},
      {"text after the value", probe("") + " x", ""},
      {"two values", probe("") + probe(""), ""},
      {"empty output", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_ffmpeg_output(c.output);
    ASSERT_FALSE(parsed);
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
}

// One leading plus and leading zeros are accepted, but no sign otherwise, no surrounding space and
// no fraction. The largest value is 4294967295, the top of 32 bits; one more must be refused and
// not wrap to 0.
TEST(FfprobeDiscovery, FrameCountText) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u}, {"12", 12u}, {"+5", 5u}, {"007", 7u}, {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt},
      {"1.0", std::nullopt}, {"N/A", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = ffmpeg::parse_frames_string(text);
    // This tests whether a value is expected, not whether it is nonzero, so "0" takes the success
    // branch.
    if (expected) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid frames string");
    }
  }
}

TEST(FfprobeDiscovery, PixelFormatsWithAlpha) {
  auto set = ffmpeg::parse_pixel_formats(
      R"({"pixel_formats":[{"name":"yuv420p","flags":{"alpha":0}},)"
      R"({"name":"yuva420p","flags":{"alpha":1}},{"name":"rgba","flags":{"alpha":1}},)"
      R"({"name":"rgba","flags":{"alpha":1}}]})");
  ASSERT_TRUE(set) << set.error().message();
  // A format with alpha 0 is left out, and rgba, listed twice in the input, collapses to one
  // entry.
  EXPECT_EQ(*set, (ffmpeg::PixelFormatSet{"yuva420p", "rgba"}));

  // A negative or fractional alpha, or an entry without flags, fails the whole list; the entry is
  // not skipped.
  EXPECT_FALSE(ffmpeg::parse_pixel_formats(R"({"pixel_formats":[{"name":"x","flags":{"alpha":-1}}]})"));
  EXPECT_FALSE(ffmpeg::parse_pixel_formats(R"({"pixel_formats":[{"name":"x","flags":{"alpha":0.5}}]})"));
  EXPECT_FALSE(ffmpeg::parse_pixel_formats(R"({"pixel_formats":[{"name":"x"}]})"));
}

// The repeated key "a" inside properties is deliberate input: the parser has to get past duplicate
// keys there, as well as past members it has no use for.
std::string frame(std::string format, int w, int h) {
  return R"({"version":"1.0","image":{"name":"x","format":")" + format +
         R"(","properties":{"a":"1","a":"2"},"geometry":{"width":)" + std::to_string(w) +
         R"(,"height":)" + std::to_string(h) + R"(,"x":0,"y":0}}})";
}

// Runs both stages, parsing and deciding, and flattens a failure into one string so that a table
// row can check it with a single comparison. A parse error starts with "json: ", while a decision
// error starts with its variant name, as in "NoFrames: No frames in uploaded media".
Result<Discovery, std::string> magick_discovery(const std::vector<std::string>& frames) {
  std::string out = "[";
  // The comma goes before each frame except the first, so an empty list becomes "[]". That is
  // valid JSON and reaches the NoFrames decision instead of failing in the parser.
  for (std::size_t i = 0; i < frames.size(); ++i) out += (i ? "," : "") + frames[i];
  out += "]\n";
  auto parsed = magick::parse_magick_output(out);
  if (!parsed) return Err("json: " + parsed.error().message());
  auto d = magick::discovery_from_frames(*parsed);
  if (!d) return Err(std::string(d.error().variant_name()) + ": " + d.error().message());
  return *d;
}

TEST(MagickDiscovery, DecidesFromTheFrameList) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::optional<Discovery> expected;
    std::string error;
  };
  // WebP and AVIF are stills with one frame and animations with more. GIF and APNG are animations
  // even with one frame, and here the count of 1 is kept, unlike in the ffprobe table. PNG stays a
  // still with two frames. Frames of 100x50 and 80x120 give 100x120. Format names are
  // case-sensitive, so "png" is unsupported.
  const std::vector<Case> cases = {
      {"still webp", {frame("WEBP", 32, 32)}, Discovery{image(ImageFormat::Webp), 32, 32, {}}, ""},
      {"animated webp", {frame("WEBP", 32, 32), frame("WEBP", 32, 32), frame("WEBP", 32, 32)},
       Discovery{InputFile(AnimationFormat::Webp), 32, 32, 3u}, ""},
      {"gif of one frame is an animation", {frame("GIF", 4, 4)},
       Discovery{InputFile(AnimationFormat::Gif), 4, 4, 1u}, ""},
      {"png of several frames is a still", {frame("PNG", 4, 4), frame("PNG", 4, 4)},
       Discovery{image(ImageFormat::Png), 4, 4, {}}, ""},
      {"sizes are maxima per side", {frame("GIF", 100, 50), frame("GIF", 80, 120)},
       Discovery{InputFile(AnimationFormat::Gif), 100, 120, 2u}, ""},
      {"still avif", {frame("AVIF", 9, 9)}, Discovery{image(ImageFormat::Avif), 9, 9, {}}, ""},
      {"avif sequence", {frame("AVIF", 9, 9), frame("AVIF", 9, 9)},
       Discovery{InputFile(AnimationFormat::Avif), 9, 9, 2u}, ""},
      {"apng", {frame("APNG", 3, 3)}, Discovery{InputFile(AnimationFormat::Apng), 3, 3, 1u}, ""},
      {"jpeg", {frame("JPEG", 3, 3)}, Discovery{image(ImageFormat::Jpeg), 3, 3, {}}, ""},
      {"jxl", {frame("JXL", 3, 3)}, Discovery{image(ImageFormat::Jxl), 3, 3, {}}, ""},
      {"mixed formats", {frame("GIF", 1, 1), frame("PNG", 1, 1)}, std::nullopt,
       "FormatMismatch: Not all frames have same image format"},
      {"mixed formats reversed", {frame("PNG", 1, 1), frame("GIF", 1, 1)}, std::nullopt,
       "FormatMismatch: Not all frames have same image format"},
      {"lower-case name", {frame("png", 1, 1)}, std::nullopt,
       "UnsupportedFileType: Input file type png is unsupported"},
      {"tiff", {frame("TIFF", 1, 1)}, std::nullopt,
       "UnsupportedFileType: Input file type TIFF is unsupported"},
      {"svg", {frame("SVG", 0, 0)}, std::nullopt,
       "UnsupportedFileType: Input file type SVG is unsupported"},
      {"no frames", {}, std::nullopt, "NoFrames: No frames in uploaded media"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = magick_discovery(c.frames);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(MagickDiscovery, RefusesMalformedOutput) {
  // In order: a width beyond 16 bits, text after the array, a negative width, a missing geometry,
  // a format that is a number, and a frame that is not wrapped in an array.
  const std::vector<std::string> bad = {
      "[" + frame("PNG", 70000, 1) + "]",
      "[" + frame("PNG", 1, 1) + "] x",
      "[" + frame("PNG", -1, 1) + "]",
      R"([{"image":{"format":"PNG"}}])",
      R"([{"image":{"format":5,"geometry":{"width":1,"height":1}}}])",
      frame("PNG", 1, 1),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(magick::parse_magick_output(text));
  }
  // Trailing JSON whitespace is no trailing text, so all four kinds of it are accepted after the
  // array.
  EXPECT_TRUE(magick::parse_magick_output("[" + frame("PNG", 1, 1) + "] \t\r\n"));
}

// A newline ends a line and does not open another, so "a\nb" and "a\nb\n" both give 2. Blank lines
// count: "a\n\nb\n" gives 3.
TEST(MagickDiscovery, CountsInfoLines) {
  EXPECT_EQ(magick::count_lines(""), 0u);
  EXPECT_EQ(magick::count_lines("\n"), 1u);
  EXPECT_EQ(magick::count_lines("a"), 1u);
  EXPECT_EQ(magick::count_lines("a\nb"), 2u);
  EXPECT_EQ(magick::count_lines("a\nb\n"), 2u);
  EXPECT_EQ(magick::count_lines("a\n\nb\n"), 3u);
}

}  // namespace
}  // namespace vex::discover
