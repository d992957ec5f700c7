// The media-format vocabulary: kinds and formats of media, their names, media types, file
// extensions, and the names the external tools (ImageMagick, FFmpeg) know them by, with the
// few decisions that depend on formats alone.
//
// Every enumeration is a small value struct around a scoped enum, so that `fmt.media_type()`
// reads naturally and formats of different families never compare equal by accident. Names
// are compared exactly, case included; "Mp4" and "Webm" are capitalised on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/mime.h"
#include "core/result.h"

namespace vex {

// The declaration of a format family: a scoped enum V with the helpers every family has.
#define VEX_FORMAT_ENUM(Name, ...)                                           \
  enum class Value : std::uint8_t { __VA_ARGS__ };                           \
  using enum Value;                                                          \
  constexpr Name(Value v) : value(v) {}                                      \
  constexpr operator Value() const { return value; }                         \
  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(value); } \
  std::string_view variant_name() const;                                     \
  std::string log_form() const { return std::string(variant_name()); }       \
  Value value

struct ImageFormat {
  VEX_FORMAT_ENUM(ImageFormat, Avif, Png, Jpeg, Jxl, Webp);
  static const std::array<ImageFormat, 5> all;

  std::string_view name() const;  // "avif", "png", "jpeg", "jxl", "webp"
  static std::optional<ImageFormat> from_name(std::string_view name);
  MediaType media_type() const;
  std::string_view file_extension() const;
  std::string_view magick_format() const;
};

struct AnimationFormat {
  VEX_FORMAT_ENUM(AnimationFormat, Apng, Avif, Gif, Webp);
  static const std::array<AnimationFormat, 4> all;
  struct Output;

  std::string_view name() const;
  static std::optional<AnimationFormat> from_name(std::string_view name);
  MediaType media_type() const;
  std::string_view file_extension() const;
  std::string_view magick_format() const;

  // Whether an animated upload in this format must be re-encoded for the configured format.
  Output output_for(std::optional<AnimationFormat> configured) const;
};

struct AnimationFormat::Output {
  bool needs_transcode;
  AnimationFormat format;
};

struct VideoFormat {
  VEX_FORMAT_ENUM(VideoFormat, Mp4, Webm);
  static const std::array<VideoFormat, 2> all;

  std::string_view name() const;  // "Mp4", "Webm"
  static std::optional<VideoFormat> from_name(std::string_view name);
  MediaType media_type() const;
  std::string_view file_extension() const;
};

struct ProcessableFormat;

// The kind of a stored file with its sub-format: the variant index is the kind value
// (Animation 0, Image 1, Video 2).
struct InternalFormat {
  enum class Kind : std::uint8_t { Animation, Image, Video };
  using Variant = std::variant<AnimationFormat, ImageFormat, VideoFormat>;

  constexpr InternalFormat(AnimationFormat f) : value(f) {}
  constexpr InternalFormat(ImageFormat f) : value(f) {}
  constexpr InternalFormat(VideoFormat f) : value(f) {}
  // Spelt-out constructors, since e.g. Avif exists as both image and animation.
  static constexpr InternalFormat animation(AnimationFormat f) { return InternalFormat(f); }
  static constexpr InternalFormat image(ImageFormat f) { return InternalFormat(f); }
  static constexpr InternalFormat video(VideoFormat f) { return InternalFormat(f); }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string_view kind_name() const;  // "Animation", "Image", "Video"
  std::string_view sub_name() const;   // the sub-format's name
  MediaType media_type() const;
  std::string_view file_extension() const;
  std::optional<ProcessableFormat> processable_format() const;

  // The one-byte code in the stored form of a content hash (0 to 10), alphabetical by name
  // within each kind; PNG is 7 although ImageFormat declares Png before Jpeg.
  std::uint8_t code() const;
  static std::optional<InternalFormat> from_code(std::uint8_t code);

  // The format a media type of an old details record stands for; has_frames tells whether
  // the record had a frame count. Only type and subtype (without suffix) count.
  static std::optional<InternalFormat> from_media_type(const MediaType& media_type, bool has_frames);

  // {"Image":"png"}; the reader accepts only that one-member form with known names.
  nlohmann::ordered_json to_json() const;
  static json_read::JsonResult<InternalFormat> from_json(const nlohmann::ordered_json& v);

  std::string log_form() const;  // Image(Png)

  friend bool operator==(const InternalFormat&, const InternalFormat&) = default;

  Variant value;
};


// An output format that a processing request or a generate job asks for.
struct TargetFormat {
  VEX_FORMAT_ENUM(TargetFormat, Apng, Avif, Gif, Jpeg, Jxl, Png, Webp);
  static const std::array<TargetFormat, 7> all;

  std::string_view name() const;  // also the display form
  // Exact names only: the reader of job payloads.
  static std::optional<TargetFormat> from_name(std::string_view name);
  // The parser of processing-path extensions: the names plus "jpg"; otherwise the error
  // text "Invalid format: " followed by the text unchanged.
  static Result<TargetFormat, std::string> from_str(std::string_view text);
  std::string to_string() const { return std::string(name()); }
};

// A stored format ImageMagick reads and writes (never a video). Variant index is the tag:
// Image 0, Animation 1.
struct ProcessableFormat {
  using Variant = std::variant<ImageFormat, AnimationFormat>;

  constexpr ProcessableFormat(ImageFormat f) : value(f) {}
  constexpr ProcessableFormat(AnimationFormat f) : value(f) {}

  bool is_animation() const { return value.index() == 1; }
  std::string_view file_extension() const;
  std::string_view magick_format() const;
  // Animations are coalesced ("-coalesce") before any ImageMagick conversion.
  bool coalesce() const { return is_animation(); }
  // The output of processing this format into target: AVIF and WebP keep the input's kind,
  // APNG and GIF are always animated, JPEG, JPEG XL and PNG always still.
  ProcessableFormat process_to(TargetFormat target) const;
  bool animation_to_still(const ProcessableFormat& output) const {
    return is_animation() && !output.is_animation();
  }
  InternalFormat internal_format() const;
  std::string log_form() const;

  friend bool operator==(const ProcessableFormat&, const ProcessableFormat&) = default;

  Variant value;
};

// The still format FFmpeg writes one frame of a video in.
struct ThumbnailFormat {
  VEX_FORMAT_ENUM(ThumbnailFormat, Jpeg, Png, Webp);

  std::string_view as_ffmpeg_codec() const;
  std::string_view as_ffmpeg_format() const;
  std::string_view file_extension() const;
  MediaType media_type() const;
  // From the configured still-image output format: PNG and JPEG map to themselves, every
  // other format to WebP, and none to JPEG.
  static ThumbnailFormat for_image_format(std::optional<ImageFormat> configured);
};

// The video codec the configuration may require for uploaded videos.
struct VideoCodec {
  VEX_FORMAT_ENUM(VideoCodec, Av1, H264, H265, Vp8, Vp9);
  static const std::array<VideoCodec, 5> all;

  std::string_view name() const;
  static std::optional<VideoCodec> from_name(std::string_view name);
  VideoFormat container() const;
  std::string_view ffmpeg_encoder() const;
};

// The audio codec the configuration may require for the audio of uploaded videos.
struct AudioCodec {
  VEX_FORMAT_ENUM(AudioCodec, Aac, Opus, Vorbis);
  static const std::array<AudioCodec, 3> all;

  std::string_view name() const;
  static std::optional<AudioCodec> from_name(std::string_view name);
  VideoFormat container() const;
  std::string_view ffmpeg_encoder() const;
};

struct Mp4VideoCodec {
  VEX_FORMAT_ENUM(Mp4VideoCodec, Av1, H264, H265);
  std::string_view ffmpeg_encoder() const;
};

struct Mp4AudioCodec {
  VEX_FORMAT_ENUM(Mp4AudioCodec, Aac);
  std::string_view ffmpeg_encoder() const { return "aac"; }
};

struct WebmAlphaCodec {
  VEX_FORMAT_ENUM(WebmAlphaCodec, Vp8, Vp9);
  std::string_view ffmpeg_encoder() const;
};

struct WebmAudioCodec {
  VEX_FORMAT_ENUM(WebmAudioCodec, Opus, Vorbis);
  std::string_view ffmpeg_encoder() const;
};

#undef VEX_FORMAT_ENUM

struct AlphaCodec {
  bool alpha = false;
  WebmAlphaCodec codec = WebmAlphaCodec::Vp8;
  std::string log_form() const;
  friend bool operator==(const AlphaCodec&, const AlphaCodec&) = default;
};

// WebM video: a VP8/VP9 codec that may carry alpha, or AV1.
struct WebmVideoCodec {
  struct Av1 {
    friend bool operator==(const Av1&, const Av1&) = default;
  };
  using Variant = std::variant<AlphaCodec, Av1>;

  constexpr WebmVideoCodec(AlphaCodec c) : value(c) {}
  constexpr WebmVideoCodec(Av1 c) : value(c) {}

  std::string_view ffmpeg_encoder() const;
  std::string log_form() const;
  friend bool operator==(const WebmVideoCodec&, const WebmVideoCodec&) = default;

  Variant value;
};

// A video's container with its codecs, as discovery finds it and as a transcode writes it.
struct VideoStreamFormat {
  struct Mp4 {
    Mp4VideoCodec video_codec;
    std::optional<Mp4AudioCodec> audio_codec;
    friend bool operator==(const Mp4&, const Mp4&) = default;
  };
  struct Webm {
    WebmVideoCodec video_codec;
    std::optional<WebmAudioCodec> audio_codec;
    friend bool operator==(const Webm&, const Webm&) = default;
  };
  using Variant = std::variant<Mp4, Webm>;

  VideoStreamFormat(Mp4 f) : value(f) {}
  VideoStreamFormat(Webm f) : value(f) {}

  std::string_view ffmpeg_format() const;  // "mp4", "webm"
  std::string_view pix_fmt() const;        // "yuva420p" only for WebM alpha with alpha set
  bool zero_video_bitrate() const;         // only WebM alpha codec VP9
  VideoFormat video_format() const;
  std::string_view video_encoder() const;
  std::optional<std::string_view> audio_encoder() const;
  std::string log_form() const;
  friend bool operator==(const VideoStreamFormat&, const VideoStreamFormat&) = default;

  Variant value;
};

struct ImageInput {
  ImageFormat format;
  bool needs_reorient = false;
  std::string log_form() const;
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// The format of an upload as discovery finds it, before validation decides what is stored.
struct InputFile {
  using Variant = std::variant<ImageInput, AnimationFormat, VideoStreamFormat>;

  InputFile(ImageInput f) : value(f) {}
  InputFile(AnimationFormat f) : value(f) {}
  InputFile(VideoStreamFormat f) : value(std::move(f)) {}

  InternalFormat internal_format() const;
  std::string log_form() const;
  friend bool operator==(const InputFile&, const InputFile&) = default;

  Variant value;
};

}  // namespace vex
