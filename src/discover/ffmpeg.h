// The ffprobe step of discovery: the bytes go to a temporary file, ffprobe describes its
// streams, and the first video stream decides what the file is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "discover/discovery.h"
#include "discover/ffmpeg_output.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover::ffmpeg {

// The demuxers ffprobe may use on uploads: the containers of the supported formats. Others
// (playlists that name further files, for instance) are refused before they are opened.
inline constexpr const char* kFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,gif,apng,png_pipe,jpeg_pipe,webp_pipe,jpegxl_pipe";

// None when ffprobe found no video stream it can describe. The size is the largest of any
// decoded frame; a JPEG XL animation gets its frame count from jxlinfo (ffprobe decodes only
// its first frame). A picture codec inside a video container is an invalid media file.
// WebM VP8/VP9 also learn whether their pixel format has alpha.
boost::asio::awaitable<Result<std::optional<Discovery>, FfMpegError>> discover_file(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes);

// What the container declares, read without decoding a frame: the streams chosen and
// classified as discover_file does, with each video stream's frame count taken from its
// declared sample count or duration times frame rate. Pixel formats and alpha are not
// looked at. Cheap enough to run before the frames are counted.
boost::asio::awaitable<Result<ParsedDiscovery, FfMpegError>> declared_discovery(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes);

// Whether the pixel format `name` has an alpha channel; asks ffprobe once per process.
boost::asio::awaitable<Result<bool, FfMpegError>> pixel_format_has_alpha(std::string name,
                                                                         std::uint64_t timeout);

// The pixel formats with alpha, straight from ffprobe.
boost::asio::awaitable<Result<PixelFormatSet, FfMpegError>> query_alpha_pixel_formats(
    std::uint64_t timeout);

}  // namespace vex::discover::ffmpeg
