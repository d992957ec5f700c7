// The enumerations the configuration names by text: the media formats and codecs of the
// media section (the core vocabulary's types) and the log format, each with its
// configuration names and the type name that errors show.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/formats.h"

namespace vex::config {

using vex::AnimationFormat;
using vex::AudioCodec;
using vex::ImageFormat;
using vex::VideoCodec;

// The layout of the log lines on standard output.
enum class LogFormat { Compact, Json, Normal, Pretty };

template <class E>
struct EnumNames;

template <>
struct EnumNames<ImageFormat> {
  static constexpr std::string_view type = "ImageFormat";
  static const auto& values() { return ImageFormat::all; }
};
template <>
struct EnumNames<AnimationFormat> {
  static constexpr std::string_view type = "AnimationFormat";
  static const auto& values() { return AnimationFormat::all; }
};
template <>
struct EnumNames<VideoCodec> {
  static constexpr std::string_view type = "VideoCodec";
  static const auto& values() { return VideoCodec::all; }
};
template <>
struct EnumNames<AudioCodec> {
  static constexpr std::string_view type = "AudioCodec";
  static const auto& values() { return AudioCodec::all; }
};
template <>
struct EnumNames<LogFormat> {
  static constexpr std::string_view type = "LogFormat";
  static const std::array<LogFormat, 4>& values() {
    static constexpr std::array<LogFormat, 4> kAll{LogFormat::Compact, LogFormat::Json,
                                                   LogFormat::Normal, LogFormat::Pretty};
    return kAll;
  }
};

template <class E>
concept ConfigEnum = requires { EnumNames<E>::type; };

// The configuration name: "png", "h264", "opus", "json".
template <class E>
  requires ConfigEnum<E>
std::string_view config_name(E e) {
  if constexpr (std::is_same_v<E, LogFormat>) {
    static constexpr std::string_view kNames[] = {"compact", "json", "normal", "pretty"};
    return kNames[static_cast<int>(e)];
  } else {
    return e.name();
  }
}

// The debug name: "Png", "H264", "Opus", "Json".
template <class E>
  requires ConfigEnum<E>
std::string_view debug_name(E e) {
  if constexpr (std::is_same_v<E, LogFormat>) {
    static constexpr std::string_view kNames[] = {"Compact", "Json", "Normal", "Pretty"};
    return kNames[static_cast<int>(e)];
  } else {
    return e.variant_name();
  }
}

// The value with exactly this configuration name (case-sensitive).
template <class E>
  requires ConfigEnum<E>
std::optional<E> from_config_name(std::string_view name) {
  for (const auto& v : EnumNames<E>::values())
    if (config_name(E(v)) == name) return E(v);
  return std::nullopt;
}

}  // namespace vex::config
