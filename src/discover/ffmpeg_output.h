// Reading what ffprobe prints: the stream query (codec, size, pixel format and frame count of
// every stream, and the container name) and the pixel-format query, and turning a stream
// query into a Discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "discover/discovery.h"

namespace vex::discover::ffmpeg {

enum class FfMpegAudioCodec : std::uint8_t { Aac, Opus, Vorbis };
enum class FfMpegVideoCodec : std::uint8_t {
  Apng, Av1, Gif, H264, Hevc, Mjpeg, Jpegxl, Png, Vp8, Vp9, Webp
};

// The variant names log messages show ("Opus", "H264").
std::string_view variant_name(FfMpegAudioCodec c) noexcept;
std::string_view variant_name(FfMpegVideoCodec c) noexcept;

struct FfMpegAudioStream {
  FfMpegAudioCodec codec_name;
};

// What a container declares about a video stream without decoding it: its sample count
// ("nb_frames"), its duration and its average frame rate ("avg_frame_rate", "N/D").
struct DeclaredFrames {
  std::optional<std::uint64_t> nb_frames;
  std::optional<double> duration;
  std::optional<double> frame_rate;
};

struct FfMpegVideoStream {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  FfMpegVideoCodec codec_name = FfMpegVideoCodec::Png;
  std::optional<std::string> pix_fmt;
  std::optional<std::uint32_t> nb_read_frames;
  // The stream's "index", which its decoded frames name as their "stream_index".
  std::optional<std::uint32_t> index;
  DeclaredFrames declared;
  // The Matroska "alpha_mode" tag is "1": FFmpeg's VP8 and VP9 decoders report such streams
  // with a pixel format without alpha.
  bool alpha_mode = false;
  // The stream's display matrix turns it by a quarter (90 or 270 degrees): it is shown, and
  // its variants made, with width and height swapped.
  bool quarter_turn = false;
};

// A stream of a codec the service does not know, by its "codec_name".
struct FfMpegUnknownStream {
  std::string codec_name;
  // "video" or "audio" when ffprobe says so: such a stream takes the place of the first
  // stream of its type, which is the one the rewrite keeps.
  std::optional<std::string> codec_type;
};

using FfMpegStream = std::variant<FfMpegAudioStream, FfMpegVideoStream, FfMpegUnknownStream>;

struct FfMpegDiscovery {
  std::vector<FfMpegStream> streams;
  std::string format_name;
  // The ISO base media "major_brand" tag of the container, when it has one ("avis" for an
  // AVIF image sequence, which otherwise probes like an MP4 with AV1 video).
  std::optional<std::string> major_brand;
  // The container's duration in seconds, when it declares one.
  std::optional<double> duration;
  // The largest width and height among the decoded frames of each stream, by stream index
  // (frames may change size mid-stream; the stream reports only its first size).
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> largest_frames;
};

// The number of frames `stream` declares: its sample count, or its duration (the
// container's when the stream has none) times its average frame rate, whichever is larger.
// None when it declares neither.
std::optional<std::uint64_t> declared_frame_count(const DeclaredFrames& stream,
                                                  std::optional<double> container_duration);

// The frame count text of "nb_read_frames": decimal digits with at most one leading "+",
// at most 4294967295. Anything else fails with "Invalid frames string".
Result<std::uint32_t, std::string> parse_frames_string(std::string_view text);

// The stream query's JSON. Each element of "streams" is read as the first of audio, video
// and unknown stream that fits it; a stream object that fits none (a data stream such as
// the timecode track phones write, which has no codec name) is left out.
json_read::JsonResult<FfMpegDiscovery> parse_ffmpeg_output(std::string_view text);

struct ParsedDiscovery {
  std::optional<Discovery> discovery;
  // The pixel format of the chosen video stream (never for the provisional forms).
  std::optional<std::string> pix_fmt;
  // The chosen video stream is tagged as carrying alpha.
  bool alpha_mode = false;
  // The first video stream is a picture codec (JPEG, PNG, ...) inside a video container
  // (MP4, Matroska): no picture format stores such a file, and it is no video the service
  // takes. No Discovery comes with it.
  bool picture_in_video_container = false;
};

// Chooses the first audio and the first video stream (a stream of an unknown codec that
// ffprobe types as audio or video counts as that type's first) and decides the media kind and format
// from the video codec. No video stream gives no Discovery. WebP and single-frame AV1 come
// back in a provisional form (an animation without a frame count) for ImageMagick to settle.
ParsedDiscovery parse_discovery(FfMpegDiscovery discovery);

using PixelFormatSet = std::unordered_set<std::string>;

// The pixel-format query's JSON: the names of every pixel format whose "alpha" flag is set.
json_read::JsonResult<PixelFormatSet> parse_pixel_formats(std::string_view text);

// The process-wide set of pixel formats with alpha, once a query has succeeded; the first
// stored set wins and is kept for the life of the process.
std::shared_ptr<const PixelFormatSet> alpha_pixel_formats() noexcept;
// Stores `fresh` unless a set is stored already; returns the stored set.
std::shared_ptr<const PixelFormatSet> store_alpha_pixel_formats(
    std::shared_ptr<const PixelFormatSet> fresh) noexcept;

}  // namespace vex::discover::ffmpeg
