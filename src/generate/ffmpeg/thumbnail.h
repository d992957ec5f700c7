// The still frame of a stored video: the video is copied into a temporary file, ffmpeg
// writes its first frame as a JPEG, PNG or WebP file, and the caller gets a reader over that
// file, which removes it once the reader goes. Nothing is stored or inspected here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/errors/wrapped.h"
#include "core/formats.h"
#include "core/result.h"
#include "file/file.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "validate/ffmpeg.h"

namespace vex::generate::ffmpeg {

inline constexpr const char* kTarget = "vexilo::generate::ffmpeg";

// The reader over the still; it owns the output file.
using ThumbnailRead = validate::TranscodedRead;

// The twelve arguments: no seek, no filter, no size and no overwrite option (the output
// path is always new). A `decoder` comes first as "-c:v" NAME: it applies to the input.
std::vector<std::string> thumbnail_args(const std::filesystem::path& input,
                                        const std::filesystem::path& output, ThumbnailFormat format,
                                        std::string_view decoder = {});

// The decoder that keeps the alpha plane of a WebM VP8/VP9 stream with alpha ("libvpx",
// "libvpx-vp9"), given ffprobe's "codec_name[,alpha_mode]" line of its first video stream;
// empty for any other stream (FFmpeg's own decoders drop the alpha plane).
std::string_view alpha_decoder(std::string_view probed);

// Everything after the input's copy: for a WebM input and a still format that holds alpha,
// ffprobe of the video stream (alpha_decoder); then ffmpeg under the timeout, the removal of
// the input, and the reader over the output.
boost::asio::awaitable<Result<ThumbnailRead, FfMpegError>> run_thumbnail(TmpFile input,
                                                                         TmpFile output,
                                                                         VideoFormat input_format,
                                                                         ThumbnailFormat format,
                                                                         std::uint64_t timeout);

// The input and output paths and their parent directories (CreateDir).
boost::asio::awaitable<Result<std::pair<TmpFile, TmpFile>, FfMpegError>> thumbnail_paths(
    const TmpDir& tmp_dir, VideoFormat input_format, ThumbnailFormat format);

// Writes the whole stream into the input file and closes it (Write).
boost::asio::awaitable<Result<void, FfMpegError>> copy_input(File file, store::IoStream stream);

template <store::StoreBackend S>
boost::asio::awaitable<Result<ThumbnailRead, FfMpegError>> thumbnail_inner(
    std::shared_ptr<TmpDir> tmp_dir, S store, store::Identifier from, VideoFormat input_format,
    ThumbnailFormat format, std::uint64_t timeout) {
  auto paths = co_await thumbnail_paths(*tmp_dir, input_format, format);
  if (!paths) co_return Err(std::move(paths).error());
  auto [input, output] = std::move(*paths);
  auto created = co_await File::create(input.path());
  if (!created) co_return Err(FfMpegError(FfMpegError::CreateFile{std::move(created).error()}));
  auto stream = co_await store.to_stream(std::move(from), std::nullopt, std::nullopt);
  if (!stream) co_return Err(FfMpegError(FfMpegError::Store{std::move(stream).error()}));
  if (auto copied = co_await copy_input(std::move(*created), std::move(*stream)); !copied)
    co_return Err(std::move(copied).error());
  co_return co_await run_thumbnail(std::move(input), std::move(output), input_format, format,
                                   timeout);
}

// The first frame of the stored video `from` (a `input_format` container) as `format`.
template <store::StoreBackend S>
boost::asio::awaitable<Result<ThumbnailRead, FfMpegError>> thumbnail(
    std::shared_ptr<TmpDir> tmp_dir, S store, store::Identifier from, VideoFormat input_format,
    ThumbnailFormat format, std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "thumbnail", {"tmp_dir", tmp_dir->log_form()},
                       {"from", fmt::format("{:?}", from)}, {"input_format", input_format.log_form()},
                       {"format", format.log_form()}, {"timeout", timeout});
  co_return co_await trace::instrument(
      std::move(span), thumbnail_inner(std::move(tmp_dir), std::move(store), std::move(from),
                                       input_format, format, timeout));
}

}  // namespace vex::generate::ffmpeg
