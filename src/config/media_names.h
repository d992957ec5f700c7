// The enumerations the configuration names by text: media formats and codecs of the media
// section and the log format, each with its configuration names in declaration order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vex::config {

enum class ImageFormat { Avif, Png, Jpeg, Jxl, Webp };
enum class AnimationFormat { Apng, Avif, Gif, Webp };
enum class VideoCodec { Av1, H264, H265, Vp8, Vp9 };
enum class AudioCodec { Aac, Opus, Vorbis };
enum class LogFormat { Compact, Json, Normal, Pretty };

// The configuration names and the type name that errors show, per enumeration.
template <class E>
struct EnumNames;

template <>
struct EnumNames<ImageFormat> {
  static constexpr std::string_view type = "ImageFormat";
  static constexpr std::array<std::string_view, 5> names{"avif", "png", "jpeg", "jxl", "webp"};
  static constexpr std::array<std::string_view, 5> debug{"Avif", "Png", "Jpeg", "Jxl", "Webp"};
};
template <>
struct EnumNames<AnimationFormat> {
  static constexpr std::string_view type = "AnimationFormat";
  static constexpr std::array<std::string_view, 4> names{"apng", "avif", "gif", "webp"};
  static constexpr std::array<std::string_view, 4> debug{"Apng", "Avif", "Gif", "Webp"};
};
template <>
struct EnumNames<VideoCodec> {
  static constexpr std::string_view type = "VideoCodec";
  static constexpr std::array<std::string_view, 5> names{"av1", "h264", "h265", "vp8", "vp9"};
  static constexpr std::array<std::string_view, 5> debug{"Av1", "H264", "H265", "Vp8", "Vp9"};
};
template <>
struct EnumNames<AudioCodec> {
  static constexpr std::string_view type = "AudioCodec";
  static constexpr std::array<std::string_view, 3> names{"aac", "opus", "vorbis"};
  static constexpr std::array<std::string_view, 3> debug{"Aac", "Opus", "Vorbis"};
};
template <>
struct EnumNames<LogFormat> {
  static constexpr std::string_view type = "LogFormat";
  static constexpr std::array<std::string_view, 4> names{"compact", "json", "normal", "pretty"};
  static constexpr std::array<std::string_view, 4> debug{"Compact", "Json", "Normal", "Pretty"};
};

// The configuration name ("png", "json").
template <class E>
constexpr std::string_view config_name(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}
// The debug name ("Png", "Json").
template <class E>
constexpr std::string_view debug_name(E e) {
  return EnumNames<E>::debug[static_cast<size_t>(e)];
}
// The value with exactly this configuration name (case-sensitive).
template <class E>
constexpr std::optional<E> from_config_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace vex::config
