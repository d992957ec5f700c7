/*
 * Maps each format and codec value to the strings that media types, file names, ImageMagick,
 * FFmpeg and the logs use, and maps names, codes and media types back to values. Most accessors
 * are table lookups: a value's index(), its position in the enum declaration, picks the row, so
 * tables and enums must keep the same order. Reverse lookups scan a family's `all` array and
 * return an empty optional when nothing matches. The types that wrap a variant, such as
 * InternalFormat and VideoStreamFormat, hold no strings for their alternatives; they dispatch on
 * the one held and mostly forward to its accessors. The only state kept between calls is the set
 * of parsed media types, built on first use.
 */
#include "core/formats.h"

#include <fmt/format.h>

namespace vex {

namespace {

// One row of the image, animation and video tables. The views point at string literals, so
// accessors can return them without copying and they stay valid for the whole program.
struct StillRow {
  std::string_view variant, name, media_type, extension, magick;
};

// Rows follow the declaration order of ImageFormat, which is not alphabetical: index 1 is Png and
// index 2 is Jpeg. Inserting or moving a row without the same change to the enum would give
// formats each other's names and media types.
constexpr StillRow kImageRows[] = {
    {"Avif", "avif", "image/avif", ".avif", "AVIF"},
    {"Png", "png", "image/png", ".png", "PNG"},
    {"Jpeg", "jpeg", "image/jpeg", ".jpeg", "JPEG"},
    {"Jxl", "jxl", "image/jxl", ".jxl", "JXL"},
    {"Webp", "webp", "image/webp", ".webp", "Webp"},
};

constexpr StillRow kAnimationRows[] = {
    {"Apng", "apng", "image/apng", ".apng", "APNG"},
    {"Avif", "avif", "image/avif", ".avif", "AVIF"},
    {"Gif", "gif", "image/gif", ".gif", "GIF"},
    {"Webp", "webp", "image/webp", ".webp", "WEBP"},
};

// The name column is capitalised here, unlike in the other tables, and name(), from_name() and the
// JSON form all depend on that spelling. VideoFormat has no accessor for the last column.
constexpr StillRow kVideoRows[] = {
    {"Mp4", "Mp4", "video/mp4", ".mp4", ""},
    {"Webm", "Webm", "video/webm", ".webm", ""},
};

// Media types are parsed once per table (one cache per table object) and copied out.
template <const auto& Rows>
const MediaType& cached_media_type(std::size_t i) {
  // Rows is a template parameter, so each table gets its own instantiation, with its own N and its
  // own static array.
  constexpr std::size_t N = std::size(Rows);
  // Initialisation of a function-local static runs once, on the first call, even when several
  // threads arrive together. It also avoids depending on the initialisation order of globals
  // elsewhere.
  static const std::array<MediaType, N> types = [] {
    std::array<MediaType, N> out;
    for (std::size_t k = 0; k < N; ++k) out[k] = MediaType::from_static(Rows[k].media_type);
    return out;
  }();
  // The index is not range-checked; callers pass index() of the family that belongs to Rows.
  return types[i];
}

// Linear search shared by the families that have an `all` array and a name(). The comparison is
// exact, so "PNG" does not find Png, and an unknown name gives an empty optional rather than an
// error.
template <class E, std::size_t N>
std::optional<E> find_name(std::string_view name, const std::array<E, N>& all) {
  for (E e : all) {
    if (e.name() == name) return e;
  }
  return std::nullopt;
}

// Gives the names in the order of `all`, for error messages that list the accepted values. The
// views refer to the static tables, not to the array's elements, so they outlive the loop's
// copies.
template <class E, std::size_t N>
std::vector<std::string_view> names_of(const std::array<E, N>& all) {
  std::vector<std::string_view> out;
  for (E e : all) out.push_back(e.name());
  return out;
}

}  // namespace

// --- ImageFormat ---

const std::array<ImageFormat, 5> ImageFormat::all = {Avif, Png, Jpeg, Jxl, Webp};
std::string_view ImageFormat::variant_name() const { return kImageRows[index()].variant; }
std::string_view ImageFormat::name() const { return kImageRows[index()].name; }
std::optional<ImageFormat> ImageFormat::from_name(std::string_view n) { return find_name(n, all); }
MediaType ImageFormat::media_type() const { return cached_media_type<kImageRows>(index()); }
std::string_view ImageFormat::file_extension() const { return kImageRows[index()].extension; }
std::string_view ImageFormat::magick_format() const { return kImageRows[index()].magick; }

// --- AnimationFormat ---

const std::array<AnimationFormat, 4> AnimationFormat::all = {Apng, Avif, Gif, Webp};
std::string_view AnimationFormat::variant_name() const { return kAnimationRows[index()].variant; }
std::string_view AnimationFormat::name() const { return kAnimationRows[index()].name; }
std::optional<AnimationFormat> AnimationFormat::from_name(std::string_view n) { return find_name(n, all); }
MediaType AnimationFormat::media_type() const { return cached_media_type<kAnimationRows>(index()); }
std::string_view AnimationFormat::file_extension() const { return kAnimationRows[index()].extension; }
std::string_view AnimationFormat::magick_format() const { return kAnimationRows[index()].magick; }

// With no configured format, or with the same one, the upload keeps its format and needs no
// transcode. Otherwise the configured format wins: Gif with Webp configured gives {true, Webp},
// while Gif with Gif configured gives {false, Gif}.
AnimationFormat::Output AnimationFormat::output_for(std::optional<AnimationFormat> configured) const {
  if (!configured || *configured == *this) return Output{false, *this};
  return Output{true, *configured};
}

// --- VideoFormat ---

const std::array<VideoFormat, 2> VideoFormat::all = {Mp4, Webm};
std::string_view VideoFormat::variant_name() const { return kVideoRows[index()].variant; }
std::string_view VideoFormat::name() const { return kVideoRows[index()].name; }
std::optional<VideoFormat> VideoFormat::from_name(std::string_view n) { return find_name(n, all); }
MediaType VideoFormat::media_type() const { return cached_media_type<kVideoRows>(index()); }
std::string_view VideoFormat::file_extension() const { return kVideoRows[index()].extension; }

// --- InternalFormat ---

namespace {

// Indexed by the variant index of InternalFormat, so the order must match both its Variant and its
// Kind.
constexpr std::string_view kKindNames[] = {"Animation", "Image", "Video"};

// Hash codes by (kind, sub-format index): alphabetical within each kind.
constexpr std::uint8_t kAnimationCodes[] = {0, 1, 2, 3};   // apng avif gif webp
// Positions follow the enum and values follow the alphabet: Png has index 1 and code 7, Jpeg index
// 2 and code 5. The codes are part of stored hashes, so existing ones must not be renumbered; a
// new format needs a code that no kind uses yet, even if that breaks the alphabetical order.
constexpr std::uint8_t kImageCodes[] = {4, 7, 5, 6, 8};    // avif png jpeg jxl webp
constexpr std::uint8_t kVideoCodes[] = {9, 10};            // mp4 webm

}  // namespace

std::string_view InternalFormat::kind_name() const { return kKindNames[value.index()]; }

std::string_view InternalFormat::sub_name() const {
  // The generic lambda is instantiated for every alternative, so a family added to the variant
  // must have a name() too. The spelling differs by family: "png" for an image but "Mp4" for a
  // video.
  return std::visit([](auto f) { return f.name(); }, value);
}

MediaType InternalFormat::media_type() const {
  return std::visit([](auto f) { return f.media_type(); }, value);
}

std::string_view InternalFormat::file_extension() const {
  return std::visit([](auto f) { return f.file_extension(); }, value);
}

// Tests the alternatives by type instead of converting the index, because the two variants order
// them differently: an animation is index 0 here and index 1 in ProcessableFormat. A video gives
// an empty optional.
std::optional<ProcessableFormat> InternalFormat::processable_format() const {
  if (auto* a = std::get_if<AnimationFormat>(&value)) return ProcessableFormat(*a);
  if (auto* i = std::get_if<ImageFormat>(&value)) return ProcessableFormat(*i);
  return std::nullopt;
}

// The kind picks the code table and the sub-format's index picks the entry, so Image(Png) gives
// kImageCodes[1], which is 7, and Video(Webm) gives kVideoCodes[1], which is 10. The video case
// leaves the switch so that every path ends in a return.
std::uint8_t InternalFormat::code() const {
  switch (kind()) {
    case Kind::Animation:
      return kAnimationCodes[std::get<AnimationFormat>(value).index()];
    case Kind::Image:
      return kImageCodes[std::get<ImageFormat>(value).index()];
    case Kind::Video:
      break;
  }
  return kVideoCodes[std::get<VideoFormat>(value).index()];
}

// The inverse of code(), searching the same tables so that the two directions cannot drift apart.
// Codes are unique across kinds, so the order of the loops does not affect the result. Values from
// 11 up match nothing and give an empty optional.
std::optional<InternalFormat> InternalFormat::from_code(std::uint8_t code) {
  for (auto f : AnimationFormat::all) {
    if (kAnimationCodes[f.index()] == code) return InternalFormat(f);
  }
  for (auto f : ImageFormat::all) {
    if (kImageCodes[f.index()] == code) return InternalFormat(f);
  }
  for (auto f : VideoFormat::all) {
    if (kVideoCodes[f.index()] == code) return InternalFormat(f);
  }
  return std::nullopt;
}

// has_frames matters only for AVIF and WebP, whose media types are shared by still and animated
// files. GIF and APNG are animations even without a frame count, and the remaining image types
// stay still even with one. For example, image/webp gives Animation(Webp) with frames and
// Image(Webp) without; an unlisted subtype such as image/tiff gives an empty optional.
std::optional<InternalFormat> InternalFormat::from_media_type(const MediaType& m, bool has_frames) {
  std::string_view sub = m.subtype();
  if (m.type() == "image") {
    if (sub == "gif") return InternalFormat(AnimationFormat::Gif);
    if (sub == "apng") return InternalFormat(AnimationFormat::Apng);
    if (sub == "avif") return has_frames ? InternalFormat(AnimationFormat::Avif) : InternalFormat(ImageFormat::Avif);
    if (sub == "webp") return has_frames ? InternalFormat(AnimationFormat::Webp) : InternalFormat(ImageFormat::Webp);
    if (sub == "png") return InternalFormat(ImageFormat::Png);
    if (sub == "jpeg") return InternalFormat(ImageFormat::Jpeg);
    if (sub == "jxl") return InternalFormat(ImageFormat::Jxl);
    return std::nullopt;
  }
  if (m.type() == "video") {
    if (sub == "mp4") return InternalFormat(VideoFormat::Mp4);
    if (sub == "webm") return InternalFormat(VideoFormat::Webm);
  }
  return std::nullopt;
}

// Writes the names that from_json looks up, so a value survives a round trip. A video becomes
// {"Video":"Mp4"}, with the capital that the reader expects.
nlohmann::ordered_json InternalFormat::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[std::string(kind_name())] = std::string(sub_name());
  return j;
}

json_read::JsonResult<InternalFormat> InternalFormat::from_json(const nlohmann::ordered_json& v) {
  using namespace json_read;
  VEX_TRY_ASSIGN(Tagged tagged, open_tagged(v, "InternalFormat"));
  // The argument only carries a type: decltype turns it into F, and its value is never read. The
  // Apng, Avif and Mp4 passed below are therefore arbitrary members of their families, not
  // defaults.
  auto read_sub = [&](auto family) -> JsonResult<InternalFormat> {
    using F = decltype(family);
    VEX_TRY_ASSIGN(std::string name, read_string(*tagged.value));
    if (auto f = F::from_name(name)) return InternalFormat(*f);
    // The error lists only the names of the family chosen by the key, so "gif" under "Image" is
    // reported against the image names.
    return Err(unknown_variant(name, names_of(F::all)));
  };
  if (tagged.key == "Animation") return read_sub(AnimationFormat(AnimationFormat::Apng));
  if (tagged.key == "Image") return read_sub(ImageFormat(ImageFormat::Avif));
  if (tagged.key == "Video") return read_sub(VideoFormat(VideoFormat::Mp4));
  return Err(unknown_variant(tagged.key, {"Animation", "Image", "Video"}));
}

std::string InternalFormat::log_form() const {
  return fmt::format("{}({})", kind_name(), std::visit([](auto f) { return f.variant_name(); }, value));
}

// --- TargetFormat ---

namespace {
// These two arrays run in parallel and follow the declaration order of TargetFormat. That order
// differs from ImageFormat's, so an index from one family must not be used in the tables of
// another.
constexpr std::string_view kTargetNames[] = {"apng", "avif", "gif", "jpeg", "jxl", "png", "webp"};
constexpr std::string_view kTargetVariants[] = {"Apng", "Avif", "Gif", "Jpeg", "Jxl", "Png", "Webp"};
}  // namespace

const std::array<TargetFormat, 7> TargetFormat::all = {Apng, Avif, Gif, Jpeg, Jxl, Png, Webp};
std::string_view TargetFormat::variant_name() const { return kTargetVariants[index()]; }
std::string_view TargetFormat::name() const { return kTargetNames[index()]; }
std::optional<TargetFormat> TargetFormat::from_name(std::string_view n) { return find_name(n, all); }

// "jpg" is accepted here alone, as a second spelling of Jpeg; from_name() refuses it, and so do
// callers that use from_name() directly. Case still counts, so "JPG" fails with "Invalid format:
// JPG".
Result<TargetFormat, std::string> TargetFormat::from_str(std::string_view text) {
  if (auto f = from_name(text)) return *f;
  if (text == "jpg") return TargetFormat(Jpeg);
  return Err(fmt::format("Invalid format: {}", text));
}

// --- ProcessableFormat ---

std::string_view ProcessableFormat::file_extension() const {
  return std::visit([](auto f) { return f.file_extension(); }, value);
}

std::string_view ProcessableFormat::magick_format() const {
  return std::visit([](auto f) { return f.magick_format(); }, value);
}

// Only AVIF and WebP look at the input's kind. An animated Gif processed to Avif stays an
// animation, a still Png processed to Gif becomes Animation(Gif), and an animated Webp processed
// to Png becomes Image(Png), for which animation_to_still() is true.
ProcessableFormat ProcessableFormat::process_to(TargetFormat target) const {
  switch (target) {
    case TargetFormat::Apng:
      return AnimationFormat(AnimationFormat::Apng);
    case TargetFormat::Avif:
      // Both arms are wrapped in ProcessableFormat because a conditional needs a common type, and
      // the two Avif values belong to unrelated enums.
      return is_animation() ? ProcessableFormat(AnimationFormat::Avif) : ProcessableFormat(ImageFormat::Avif);
    case TargetFormat::Gif:
      return AnimationFormat(AnimationFormat::Gif);
    case TargetFormat::Jpeg:
      return ImageFormat(ImageFormat::Jpeg);
    case TargetFormat::Jxl:
      return ImageFormat(ImageFormat::Jxl);
    case TargetFormat::Png:
      return ImageFormat(ImageFormat::Png);
    case TargetFormat::Webp:
      break;
  }
  return is_animation() ? ProcessableFormat(AnimationFormat::Webp) : ProcessableFormat(ImageFormat::Webp);
}

InternalFormat ProcessableFormat::internal_format() const {
  // The type of f selects the InternalFormat constructor, which keeps the kind right although the
  // two variants number their alternatives differently.
  return std::visit([](auto f) { return InternalFormat(f); }, value);
}

std::string ProcessableFormat::log_form() const {
  return std::visit(
      [this](auto f) { return fmt::format("{}({})", is_animation() ? "Animation" : "Image", f.variant_name()); },
      value);
}

// --- ThumbnailFormat ---

namespace {
struct ThumbRow {
  std::string_view variant, codec, format, extension, media_type;
};
// Codec and format are separate FFmpeg names: its JPEG encoder is called mjpeg, and image2 is its
// general writer for image files, shared here by JPEG and PNG. Rows follow the order of
// ThumbnailFormat.
constexpr ThumbRow kThumbRows[] = {
    {"Jpeg", "mjpeg", "image2", ".jpeg", "image/jpeg"},
    {"Png", "png", "image2", ".png", "image/png"},
    {"Webp", "webp", "webp", ".webp", "image/webp"},
};
}  // namespace

std::string_view ThumbnailFormat::variant_name() const { return kThumbRows[index()].variant; }
std::string_view ThumbnailFormat::as_ffmpeg_codec() const { return kThumbRows[index()].codec; }
std::string_view ThumbnailFormat::as_ffmpeg_format() const { return kThumbRows[index()].format; }
std::string_view ThumbnailFormat::file_extension() const { return kThumbRows[index()].extension; }
MediaType ThumbnailFormat::media_type() const {
  // The entries are written out one by one, so a new thumbnail format needs an entry here as well
  // as a row in the table.
  static const std::array<MediaType, 3> types = {MediaType::from_static(kThumbRows[0].media_type),
                                                 MediaType::from_static(kThumbRows[1].media_type),
                                                 MediaType::from_static(kThumbRows[2].media_type)};
  return types[index()];
}

ThumbnailFormat ThumbnailFormat::for_image_format(std::optional<ImageFormat> configured) {
  if (!configured) return Jpeg;
  switch (*configured) {
    case ImageFormat::Png:
      return Png;
    case ImageFormat::Jpeg:
      return Jpeg;
    // Catches Avif, Jxl and Webp. An ImageFormat added later would also land here without a
    // compiler warning, so decide then whether WebP suits it.
    default:
      return Webp;
  }
}

// --- Codecs ---

namespace {
// The encoder has its own column because FFmpeg's name can differ from the configured one: "h265"
// is encoded by "hevc" and "opus" by "libopus".
struct CodecRow {
  std::string_view variant, name, encoder;
  VideoFormat container;
};
constexpr CodecRow kVideoCodecRows[] = {
    {"Av1", "av1", "av1", VideoFormat::Webm},  {"H264", "h264", "h264", VideoFormat::Mp4},
    {"H265", "h265", "hevc", VideoFormat::Mp4}, {"Vp8", "vp8", "vp8", VideoFormat::Webm},
    {"Vp9", "vp9", "vp9", VideoFormat::Webm},
};
constexpr CodecRow kAudioCodecRows[] = {
    {"Aac", "aac", "aac", VideoFormat::Mp4},
    {"Opus", "opus", "libopus", VideoFormat::Webm},
    {"Vorbis", "vorbis", "vorbis", VideoFormat::Webm},
};
}  // namespace

const std::array<VideoCodec, 5> VideoCodec::all = {Av1, H264, H265, Vp8, Vp9};
std::string_view VideoCodec::variant_name() const { return kVideoCodecRows[index()].variant; }
std::string_view VideoCodec::name() const { return kVideoCodecRows[index()].name; }
std::optional<VideoCodec> VideoCodec::from_name(std::string_view n) { return find_name(n, all); }
// Gives one container per codec. Av1 maps to Webm here, although Mp4VideoCodec can hold Av1 too,
// so this is not the full list of containers a codec may appear in.
VideoFormat VideoCodec::container() const { return kVideoCodecRows[index()].container; }
std::string_view VideoCodec::ffmpeg_encoder() const { return kVideoCodecRows[index()].encoder; }

const std::array<AudioCodec, 3> AudioCodec::all = {Aac, Opus, Vorbis};
std::string_view AudioCodec::variant_name() const { return kAudioCodecRows[index()].variant; }
std::string_view AudioCodec::name() const { return kAudioCodecRows[index()].name; }
std::optional<AudioCodec> AudioCodec::from_name(std::string_view n) { return find_name(n, all); }
VideoFormat AudioCodec::container() const { return kAudioCodecRows[index()].container; }
std::string_view AudioCodec::ffmpeg_encoder() const { return kAudioCodecRows[index()].encoder; }

// The MP4 and WebM codec types number their values independently of VideoCodec and AudioCodec, so
// they use small lists of their own instead of the codec tables. Each list follows its own enum.
std::string_view Mp4VideoCodec::variant_name() const {
  static constexpr std::string_view k[] = {"Av1", "H264", "H265"};
  return k[index()];
}
std::string_view Mp4VideoCodec::ffmpeg_encoder() const {
  static constexpr std::string_view k[] = {"av1", "h264", "hevc"};
  return k[index()];
}
std::string_view Mp4AudioCodec::variant_name() const { return "Aac"; }

// With two values, testing for index 0 is enough in this and the next three accessors. A third
// value would silently take the second name, so extending either enum means changing them.
std::string_view WebmAlphaCodec::variant_name() const { return index() == 0 ? "Vp8" : "Vp9"; }
std::string_view WebmAlphaCodec::ffmpeg_encoder() const { return index() == 0 ? "vp8" : "vp9"; }
std::string_view WebmAudioCodec::variant_name() const { return index() == 0 ? "Opus" : "Vorbis"; }
std::string_view WebmAudioCodec::ffmpeg_encoder() const { return index() == 0 ? "libopus" : "vorbis"; }

std::string AlphaCodec::log_form() const {
  // Doubled braces are fmt's escape for literal ones; the result reads like AlphaCodec { alpha:
  // true, codec: Vp9 }.
  return fmt::format("AlphaCodec {{ alpha: {}, codec: {} }}", alpha, codec.variant_name());
}

std::string_view WebmVideoCodec::ffmpeg_encoder() const {
  if (auto* a = std::get_if<AlphaCodec>(&value)) return a->codec.ffmpeg_encoder();
  // The Av1 alternative is an empty struct with no accessor to ask, so its encoder name is given
  // here.
  return "av1";
}

std::string WebmVideoCodec::log_form() const {
  if (auto* a = std::get_if<AlphaCodec>(&value)) return fmt::format("Alpha({})", a->log_form());
  return "Av1";
}

// --- VideoStreamFormat ---

namespace {
template <class C>
std::string optional_log(const std::optional<C>& c) {
  // The second arm is an explicit std::string so that both arms have the same type. An Opus track
  // logs as Some(Opus), a missing one as None.
  return c ? fmt::format("Some({})", c->log_form()) : std::string("None");
}
}  // namespace

// Index 0 is Mp4 because it comes first in the Variant; reordering the alternatives would swap the
// answers here and in video_format().
std::string_view VideoStreamFormat::ffmpeg_format() const { return value.index() == 0 ? "mp4" : "webm"; }

// yuva420p is yuv420p with an added alpha plane. Two nested variants must both match before the
// alpha flag can be read, so MP4, AV1 in WebM, and VP8 or VP9 without alpha all fall through to
// the plain format.
std::string_view VideoStreamFormat::pix_fmt() const {
  if (auto* w = std::get_if<Webm>(&value)) {
    if (auto* a = std::get_if<AlphaCodec>(&w->video_codec.value); a && a->alpha) return "yuva420p";
  }
  return "yuv420p";
}

bool VideoStreamFormat::zero_video_bitrate() const {
  if (auto* w = std::get_if<Webm>(&value)) {
    // Depends on the codec alone: VP9 gives true whether or not its alpha flag is set, and VP8
    // gives false.
    if (auto* a = std::get_if<AlphaCodec>(&w->video_codec.value)) return a->codec == WebmAlphaCodec::Vp9;
  }
  return false;
}

VideoFormat VideoStreamFormat::video_format() const {
  return value.index() == 0 ? VideoFormat(VideoFormat::Mp4) : VideoFormat(VideoFormat::Webm);
}

std::string_view VideoStreamFormat::video_encoder() const {
  // Mp4 and Webm have unrelated codec types; the lambda compiles for both because each has a
  // video_codec member with an ffmpeg_encoder(). Keep those names in step.
  return std::visit([](const auto& f) { return f.video_codec.ffmpeg_encoder(); }, value);
}

// An empty result means that the stream has no audio codec. The lambda states its return type
// because nullopt and a string_view would otherwise deduce to different types.
std::optional<std::string_view> VideoStreamFormat::audio_encoder() const {
  return std::visit(
      [](const auto& f) -> std::optional<std::string_view> {
        if (!f.audio_codec) return std::nullopt;
        return f.audio_codec->ffmpeg_encoder();
      },
      value);
}

std::string VideoStreamFormat::log_form() const {
  if (auto* m = std::get_if<Mp4>(&value)) {
    return fmt::format("Mp4 {{ video_codec: {}, audio_codec: {} }}", m->video_codec.log_form(),
                       optional_log(m->audio_codec));
  }
  // The variant has just two alternatives, so once the Mp4 test fails this get finds Webm.
  const auto& w = std::get<Webm>(value);
  return fmt::format("Webm {{ video_codec: {}, audio_codec: {} }}", w.video_codec.log_form(),
                     optional_log(w.audio_codec));
}

// --- InputFile ---

std::string ImageInput::log_form() const {
  return fmt::format("ImageInput {{ format: {}, needs_reorient: {} }}", format.variant_name(), needs_reorient);
}

// Reduces the discovered input to kind and sub-format. The needs_reorient flag and the codecs are
// dropped: an MP4 holding H264 and one holding Av1 both give Video(Mp4).
InternalFormat InputFile::internal_format() const {
  if (auto* i = std::get_if<ImageInput>(&value)) return InternalFormat(i->format);
  if (auto* a = std::get_if<AnimationFormat>(&value)) return InternalFormat(*a);
  return InternalFormat(std::get<VideoStreamFormat>(value).video_format());
}

// The forms nest, so a still PNG logs as Image(ImageInput { format: Png, needs_reorient: false })
// and an animation simply as Animation(Gif).
std::string InputFile::log_form() const {
  if (auto* i = std::get_if<ImageInput>(&value)) return fmt::format("Image({})", i->log_form());
  if (auto* a = std::get_if<AnimationFormat>(&value)) return fmt::format("Animation({})", a->log_form());
  return fmt::format("Video({})", std::get<VideoStreamFormat>(value).log_form());
}

}  // namespace vex
