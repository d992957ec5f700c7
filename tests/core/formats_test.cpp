// Media formats: every table row, the exact-name readers, and the format decisions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats.h"

namespace vex {
namespace {

using json_read::Json;

// Checks the media format types by table: a test holds rows of inputs with expected results, loops
// over them and compares what the format methods return. The main table feeds a round trip, where
// a format is turned into its code and its JSON and read back as an equal value. Other tests pin
// the strict name readers and their error texts, then the choices of output format, thumbnail
// format, container and encoder. The tests share no mutable state, so they can run in any order.
struct Row {
  InternalFormat format;
  // Both the expected sub_name() and the string value in the JSON form. Videos are capitalised
  // here ("Mp4"), while images and animations are lower case.
  const char* name;
  const char* media_type;
  const char* extension;
  const char* magick;  // "" for videos
  // Held as int and cast to std::uint8_t for from_code(), so a value must stay within 0 to 255.
  int code;
};

// Codes run from 0 to 10 without gaps or repeats, which lets from_code() recover a row. A name
// alone cannot do that: "avif" and "webp" each occur as animation and as image, such as codes 1
// and 4 for avif. The two webp rows also differ in magick name, "WEBP" for the animation and
// "Webp" for the image.
const Row kRows[] = {
    {AnimationFormat(AnimationFormat::Apng), "apng", "image/apng", ".apng", "APNG", 0},
    {AnimationFormat(AnimationFormat::Avif), "avif", "image/avif", ".avif", "AVIF", 1},
    {AnimationFormat(AnimationFormat::Gif), "gif", "image/gif", ".gif", "GIF", 2},
    {AnimationFormat(AnimationFormat::Webp), "webp", "image/webp", ".webp", "WEBP", 3},
    {ImageFormat(ImageFormat::Avif), "avif", "image/avif", ".avif", "AVIF", 4},
    {ImageFormat(ImageFormat::Jpeg), "jpeg", "image/jpeg", ".jpeg", "JPEG", 5},
    {ImageFormat(ImageFormat::Jxl), "jxl", "image/jxl", ".jxl", "JXL", 6},
    {ImageFormat(ImageFormat::Png), "png", "image/png", ".png", "PNG", 7},
    {ImageFormat(ImageFormat::Webp), "webp", "image/webp", ".webp", "Webp", 8},
    {VideoFormat(VideoFormat::Mp4), "Mp4", "video/mp4", ".mp4", "", 9},
    {VideoFormat(VideoFormat::Webm), "Webm", "video/webm", ".webm", "", 10},
};

TEST(InternalFormat, EveryRowOfTheTable) {
  for (const Row& r : kRows) {
    // Adds the row's format to the failure messages of this iteration, since the checks below
    // don't say which row they were on.
    SCOPED_TRACE(r.format.log_form());
    EXPECT_EQ(r.format.sub_name(), r.name);
    EXPECT_EQ(r.format.media_type().to_string(), r.media_type);
    EXPECT_EQ(r.format.file_extension(), r.extension);
    EXPECT_EQ(r.format.code(), r.code);
    EXPECT_EQ(InternalFormat::from_code(static_cast<std::uint8_t>(r.code)), r.format);
    auto p = r.format.processable_format();
    // An empty magick name marks a row that has no processable form. A mismatch here does not end
    // the test, so the dereferences below need their own guard.
    EXPECT_EQ(p.has_value(), *r.magick != '\0');
    if (p) {
      EXPECT_EQ(p->magick_format(), r.magick);
      EXPECT_EQ(p->file_extension(), r.extension);
      EXPECT_EQ(p->coalesce(), r.format.kind() == InternalFormat::Kind::Animation);
      EXPECT_EQ(p->internal_format(), r.format);
    }
    // JSON: one member named after the kind, compact.
    Json j = r.format.to_json();
    // Doubled braces are fmt escapes for literal ones. The png image row expects {"Image":"png"},
    // with no spaces.
    EXPECT_EQ(j.dump(), fmt::format("{{\"{}\":\"{}\"}}", r.format.kind_name(), r.name));
    EXPECT_EQ(InternalFormat::from_json(j).value(), r.format);
  }
  // 11 is the first value after the last code in the table, 127 and 128 straddle the sign bit of a
  // byte, and 255 is the largest byte. A new format with code 11 has to be taken out of this list.
  for (int code : {11, 12, 127, 128, 255}) EXPECT_FALSE(InternalFormat::from_code(static_cast<std::uint8_t>(code)));
}

TEST(InternalFormat, JsonReaderIsExact) {
  // Exact messages are compared, including the wording of the choices: two names are joined with
  // "or", while longer lists start with "one of". The object with two members is refused although
  // each member would be valid by itself.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"Video":"webm"})", "unknown variant `webm`, expected `Mp4` or `Webm`"},
      {R"({"Image":"PNG"})", "unknown variant `PNG`, expected one of `avif`, `png`, `jpeg`, `jxl`, `webp`"},
      {R"({"image":"png"})", "unknown variant `image`, expected one of `Animation`, `Image`, `Video`"},
      {R"("Image")", "invalid type: string \"Image\", expected enum InternalFormat"},
      {R"({"Image":"png","Video":"Mp4"})", "invalid type: map, expected enum InternalFormat"},
      {R"({"Image":1})", "invalid type: integer `1`, expected a string"},
  };
  for (auto [text, message] : bad) {
    auto r = InternalFormat::from_json(Json::parse(text));
    // Must be an ASSERT, because the next line reads the error, which exists only when the read
    // failed. A success ends the whole test, so later cases are not tried.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(Formats, NamesAreReadExactly) {
  for (auto f : ImageFormat::all) EXPECT_EQ(ImageFormat::from_name(f.name()), f);
  for (auto f : AnimationFormat::all) EXPECT_EQ(AnimationFormat::from_name(f.name()), f);
  for (auto f : VideoCodec::all) EXPECT_EQ(VideoCodec::from_name(f.name()), f);
  for (auto f : AudioCodec::all) EXPECT_EQ(AudioCodec::from_name(f.name()), f);
  EXPECT_FALSE(ImageFormat::from_name("PNG"));
  EXPECT_FALSE(ImageFormat::from_name("jpg"));
  EXPECT_FALSE(AnimationFormat::from_name("Gif"));
  EXPECT_FALSE(VideoFormat::from_name("mp4"));
  // "hevc" is the ffmpeg encoder name of H265, as "libopus" is that of Opus. Encoder names are not
  // accepted as codec names.
  EXPECT_FALSE(VideoCodec::from_name("hevc"));
  EXPECT_FALSE(AudioCodec::from_name("libopus"));
  // Job payloads read targets by exact name: no "jpg" there.
  EXPECT_FALSE(TargetFormat::from_name("jpg"));
}

// from_str() takes "jpg" as an alias of jpeg, which from_name() refuses. The alias is lost on
// reading, so it is written back as "jpeg".
TEST(TargetFormat, FromStr) {
  EXPECT_EQ(TargetFormat::from_str("jpg").value().to_string(), "jpeg");
  EXPECT_EQ(TargetFormat::from_str("jpeg").value(), TargetFormat::Jpeg);
  for (auto f : TargetFormat::all) EXPECT_EQ(TargetFormat::from_str(f.name()).value(), f);
  // Neither case nor surrounding spaces are forgiven, and the error repeats the input unchanged:
  // "png " keeps its trailing space in the message.
  for (const char* bad : {"JPG", "Jpeg", " png", "png ", "tiff", ""}) {
    auto r = TargetFormat::from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("Invalid format: ") + bad);
  }
}

TEST(ProcessableFormat, ProcessToAndAnimationToStill) {
  const ProcessableFormat still = ImageFormat(ImageFormat::Jpeg);
  const ProcessableFormat anim = AnimationFormat(AnimationFormat::Gif);
  struct Case {
    TargetFormat target;
    ProcessableFormat from_still, from_anim;
  };
  // The target alone decides for five formats: Apng and Gif give an animation even from a still,
  // and Jpeg, Jxl and Png give an image even from an animation. Avif and Webp exist as both kinds,
  // so they keep the kind of the source.
  const Case cases[] = {
      {TargetFormat::Apng, AnimationFormat(AnimationFormat::Apng), AnimationFormat(AnimationFormat::Apng)},
      {TargetFormat::Avif, ImageFormat(ImageFormat::Avif), AnimationFormat(AnimationFormat::Avif)},
      {TargetFormat::Gif, AnimationFormat(AnimationFormat::Gif), AnimationFormat(AnimationFormat::Gif)},
      {TargetFormat::Jpeg, ImageFormat(ImageFormat::Jpeg), ImageFormat(ImageFormat::Jpeg)},
      {TargetFormat::Jxl, ImageFormat(ImageFormat::Jxl), ImageFormat(ImageFormat::Jxl)},
      {TargetFormat::Png, ImageFormat(ImageFormat::Png), ImageFormat(ImageFormat::Png)},
      {TargetFormat::Webp, ImageFormat(ImageFormat::Webp), AnimationFormat(AnimationFormat::Webp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.name());
    ProcessableFormat s = still.process_to(c.target), a = anim.process_to(c.target);
    EXPECT_EQ(s, c.from_still);
    EXPECT_EQ(a, c.from_anim);
    EXPECT_FALSE(still.animation_to_still(s));
    // For an animated source the answer is true exactly when the result has lost its animation:
    // gif to Jpeg gives true, gif to Webp gives false.
    EXPECT_EQ(anim.animation_to_still(a), !a.is_animation());
  }
  const ProcessableFormat webp_anim = AnimationFormat(AnimationFormat::Webp);
  EXPECT_TRUE(webp_anim.animation_to_still(webp_anim.process_to(TargetFormat::Png)));
}

TEST(Formats, OutputForAndThumbnails) {
  using A = AnimationFormat;
  // With no format requested, the source format is kept and nothing is transcoded. Asking for the
  // format it already has gives the same answer, and only a different one sets needs_transcode.
  auto out = A(A::Gif).output_for(std::nullopt);
  EXPECT_FALSE(out.needs_transcode);
  EXPECT_EQ(out.format, A::Gif);
  out = A(A::Gif).output_for(A(A::Gif));
  EXPECT_FALSE(out.needs_transcode);
  out = A(A::Gif).output_for(A(A::Webp));
  EXPECT_TRUE(out.needs_transcode);
  EXPECT_EQ(out.format, A::Webp);

  using T = ThumbnailFormat;
  EXPECT_EQ(T::for_image_format(std::nullopt), T::Jpeg);
  EXPECT_EQ(T::for_image_format(ImageFormat(ImageFormat::Png)), T::Png);
  EXPECT_EQ(T::for_image_format(ImageFormat(ImageFormat::Jpeg)), T::Jpeg);
  // Jpeg and Png sources keep their own format for thumbnails, and these three all become Webp.
  // Without a source format the choice is Jpeg.
  for (auto f : {ImageFormat::Avif, ImageFormat::Jxl, ImageFormat::Webp}) {
    EXPECT_EQ(T::for_image_format(ImageFormat(f)), T::Webp);
  }
  // Columns after the format are ffmpeg codec, ffmpeg format, file extension and media type. Jpeg
  // and Png share the "image2" format, so the codec is what tells them apart.
  const std::tuple<T, const char*, const char*, const char*, const char*> rows[] = {
      {T::Jpeg, "mjpeg", "image2", ".jpeg", "image/jpeg"},
      {T::Png, "png", "image2", ".png", "image/png"},
      {T::Webp, "webp", "webp", ".webp", "image/webp"},
  };
  for (auto [t, codec, format, ext, mime] : rows) {
    EXPECT_EQ(t.as_ffmpeg_codec(), codec);
    EXPECT_EQ(t.as_ffmpeg_format(), format);
    EXPECT_EQ(t.file_extension(), ext);
    EXPECT_EQ(t.media_type().to_string(), mime);
  }
}

TEST(Formats, CodecTables) {
  const std::tuple<VideoCodec, VideoFormat, const char*> video[] = {
      {VideoCodec::Av1, VideoFormat::Webm, "av1"}, {VideoCodec::H264, VideoFormat::Mp4, "h264"},
      {VideoCodec::H265, VideoFormat::Mp4, "hevc"}, {VideoCodec::Vp8, VideoFormat::Webm, "vp8"},
      {VideoCodec::Vp9, VideoFormat::Webm, "vp9"},
  };
  for (auto [c, container, encoder] : video) {
    EXPECT_EQ(c.container(), container);
    EXPECT_EQ(c.ffmpeg_encoder(), encoder);
  }
  const std::tuple<AudioCodec, VideoFormat, const char*> audio[] = {
      {AudioCodec::Aac, VideoFormat::Mp4, "aac"},
      {AudioCodec::Opus, VideoFormat::Webm, "libopus"},
      {AudioCodec::Vorbis, VideoFormat::Webm, "vorbis"},
  };
  for (auto [c, container, encoder] : audio) {
    EXPECT_EQ(c.container(), container);
    EXPECT_EQ(c.ffmpeg_encoder(), encoder);
  }
}

TEST(VideoStreamFormat, EncodeSettings) {
  using V = VideoStreamFormat;
  struct Case {
    V format;
    const char* container;
    const char* pix_fmt;
    // True in the cases below for Vp9 only, with or without alpha; Vp8 and Av1 expect false.
    bool zero_bitrate;
    const char* video_encoder;
    std::optional<std::string_view> audio_encoder;
  };
  // The pixel format follows the alpha flag and not the codec: Vp9 gives yuva420p with alpha and
  // yuv420p without. A stream without an audio codec expects no audio encoder.
  const Case cases[] = {
      {V::Webm{AlphaCodec{true, WebmAlphaCodec::Vp8}, WebmAudioCodec(WebmAudioCodec::Opus)}, "webm", "yuva420p", false,
       "vp8", "libopus"},
      {V::Webm{AlphaCodec{false, WebmAlphaCodec::Vp9}, std::nullopt}, "webm", "yuv420p", true, "vp9", std::nullopt},
      {V::Webm{AlphaCodec{true, WebmAlphaCodec::Vp9}, WebmAudioCodec(WebmAudioCodec::Vorbis)}, "webm", "yuva420p",
       true, "vp9", "vorbis"},
      {V::Webm{WebmVideoCodec::Av1{}, std::nullopt}, "webm", "yuv420p", false, "av1", std::nullopt},
      {V::Mp4{Mp4VideoCodec::H265, Mp4AudioCodec(Mp4AudioCodec::Aac)}, "mp4", "yuv420p", false, "hevc", "aac"},
      {V::Mp4{Mp4VideoCodec::Av1, std::nullopt}, "mp4", "yuv420p", false, "av1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.log_form());
    EXPECT_EQ(c.format.ffmpeg_format(), c.container);
    EXPECT_EQ(c.format.pix_fmt(), c.pix_fmt);
    EXPECT_EQ(c.format.zero_video_bitrate(), c.zero_bitrate);
    EXPECT_EQ(c.format.video_encoder(), c.video_encoder);
    EXPECT_EQ(c.format.audio_encoder(), c.audio_encoder);
    // The container name is wrapped in a string_view so that == compares characters instead of
    // pointers.
    EXPECT_EQ(InputFile(c.format).internal_format(),
              InternalFormat(std::string_view(c.container) == "mp4" ? VideoFormat(VideoFormat::Mp4)
                                                                     : VideoFormat(VideoFormat::Webm)));
  }
  EXPECT_EQ(cases[0].format.log_form(),
            "Webm { video_codec: Alpha(AlphaCodec { alpha: true, codec: Vp8 }), audio_codec: Some(Opus) }");
  EXPECT_EQ(InputFile(ImageInput{ImageFormat::Png, true}).log_form(),
            "Image(ImageInput { format: Png, needs_reorient: true })");
  // The needs_reorient flag shows in the log form but plays no part in the internal format, which
  // is plain Png.
  EXPECT_EQ(InputFile(ImageInput{ImageFormat::Png, true}).internal_format(), InternalFormat(ImageFormat(ImageFormat::Png)));
  EXPECT_EQ(InputFile(AnimationFormat(AnimationFormat::Gif)).internal_format().log_form(), "Animation(Gif)");
}

TEST(InternalFormat, FromMediaType) {
  struct Case {
    const char* media_type;
    bool has_frames;
    std::optional<InternalFormat> expected;
  };
  // has_frames matters only for webp and avif, which exist as both kinds. Gif and apng are
  // animations even when it is false, and png and jpeg stay images when it is true. Parameters
  // such as charset are ignored. The top-level type must match too, so application/png gives
  // nothing, and "image/jpg" is not taken as an alias.
  const Case cases[] = {
      {"image/webp", true, AnimationFormat(AnimationFormat::Webp)},
      {"image/webp", false, ImageFormat(ImageFormat::Webp)},
      {"image/avif", true, AnimationFormat(AnimationFormat::Avif)},
      {"image/avif", false, ImageFormat(ImageFormat::Avif)},
      {"image/gif", false, AnimationFormat(AnimationFormat::Gif)},
      {"image/apng", false, AnimationFormat(AnimationFormat::Apng)},
      {"image/png", true, ImageFormat(ImageFormat::Png)},
      {"image/png; charset=binary", false, ImageFormat(ImageFormat::Png)},
      {"image/jpeg", true, ImageFormat(ImageFormat::Jpeg)},
      {"image/jxl", false, ImageFormat(ImageFormat::Jxl)},
      {"video/mp4", false, VideoFormat(VideoFormat::Mp4)},
      {"video/webm", true, VideoFormat(VideoFormat::Webm)},
      {"image/jpg", false, std::nullopt},
      {"image/svg+xml", false, std::nullopt},
      {"video/quicktime", false, std::nullopt},
      {"text/plain", false, std::nullopt},
      {"application/png", false, std::nullopt},
  };
  // The media type strings must all parse, including those that expect no format: the refusal
  // tested here is that of from_media_type(), not of the parser.
  for (const Case& c : cases) {
    EXPECT_EQ(InternalFormat::from_media_type(MediaType::parse(c.media_type).value(), c.has_frames), c.expected)
        << c.media_type << " " << c.has_frames;
  }
}

}  // namespace
}  // namespace vex
