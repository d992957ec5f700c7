// Video validation and transcoding: a video upload is checked against the video limits,
// planned against the configured codecs and rewritten by exactly one ffmpeg run, from a
// temporary copy of the upload to a temporary output file that the returned reader streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/result.h"
#include "file/file.h"
#include "tmp_file/tmp_file.h"

namespace vex::validate {

// What one transcode does: each stream is copied, or re-encoded into `output`'s codec
// (audio re-encoded into nothing is dropped).
struct TranscodePlan {
  bool reencode_video = false;
  bool reencode_audio = false;
  VideoStreamFormat output;
  friend bool operator==(const TranscodePlan&, const TranscodePlan&) = default;
};

// With no target video codec the input stays as it is (both streams copied), its audio
// dropped when allow_audio is false. Otherwise the container and codec follow the target; VP8 and
// VP9 keep the input's alpha flag; audio survives only when allowed, in a codec the output
// container takes (the configured one, else the input's own).
TranscodePlan plan_transcode(const VideoStreamFormat& input,
                             std::optional<VideoCodec> video_codec,
                             std::optional<AudioCodec> audio_codec, bool allow_audio);

// The ffmpeg arguments (without the program name). Only the first video stream and (when the
// output has sound) the first audio stream are mapped, the ones discovery measured; no
// metadata, chapter, subtitle or data stream is carried over. The encoders ffmpeg 5.1 offers under the
// codecs' own names are unusable: "vorbis" is its experimental encoder, which refuses to
// run, and "av1" is libaom at its slowest speed, far past any process timeout. They are
// passed as "libvorbis" and as "libaom-av1" with "-cpu-used 8 -row-mt 1".
//
// The input is read by `demuxer` when given, else by its format's own: the codec decides the
// output's container only, and H.264 in Matroska or VP9 in MP4 is read by the demuxer of the
// container it came in (input_demuxer).
std::vector<std::string> ffmpeg_transcode_args(const std::filesystem::path& input_path,
                                               const VideoStreamFormat& input,
                                               const std::filesystem::path& output_path,
                                               const TranscodePlan& plan, std::uint8_t crf,
                                               std::string_view demuxer = {});

// The demuxer of the container `bytes` are in: "webm" (which reads every Matroska file) for
// an EBML header, "mp4" for anything else.
std::string_view input_demuxer(std::string_view bytes) noexcept;

// The reader over the transcoded file; it owns the file, which is removed once it goes.
class TranscodedRead {
 public:
  TranscodedRead(file::IoStream stream, TmpFile file)
      : file_(std::move(file)), stream_(std::move(stream)) {}
  TranscodedRead(TranscodedRead&&) noexcept = default;

  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf);
  const std::filesystem::path& path() const noexcept { return file_.path(); }

 private:
  TmpFile file_;  // destroyed after the stream that reads it
  file::IoStream stream_;
  Bytes chunk_;
  bool done_ = false;
};

boost::asio::awaitable<Result<void, FfMpegError>> run_ffmpeg_transcode(
    std::filesystem::path input_path, VideoStreamFormat input, std::string_view demuxer,
    std::filesystem::path output_path, TranscodePlan plan, std::uint8_t crf, std::uint64_t timeout);

// The upload to a temporary input file, one ffmpeg run, and a reader over its output.
// The input file is removed when the call ends, on every path.
boost::asio::awaitable<Result<TranscodedRead, FfMpegError>> transcode_bytes(
    std::shared_ptr<TmpDir> tmp_dir, VideoStreamFormat input, TranscodePlan plan,
    std::uint8_t crf, std::uint64_t timeout, Bytes buffer);

struct VideoOutput {
  InternalFormat format;
  TranscodedRead read;
};

// The video branch of validation: limits first (nothing runs when they fail), then the
// plan, the constant-rate factor and the transcode.
boost::asio::awaitable<Result<VideoOutput, Error>> process_video(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, VideoStreamFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Video& video,
    std::uint64_t timeout);

}  // namespace vex::validate
