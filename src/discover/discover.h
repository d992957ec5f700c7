// discover_bytes: what an upload is (kind and format, size, frames, orientation tag), from
// ffprobe, then ImageMagick where ffprobe's answer needs it (a WebP's header answers for it),
// then exiftool for still images, one tool after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "discover/discovery.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover {

// Every tool gets `timeout` seconds of its own; the first failing step ends the discovery.
// A still or animated picture the tools report as 0x0 (ffprobe does so past its own size
// check) takes its size and frame count from its header; one that cannot be sized at all is
// an invalid media file.
boost::asio::awaitable<Result<Discovery, Error>> discover_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                                std::uint64_t timeout, Bytes bytes);

// The ImageMagick confirmation: nothing recognised and WebP animations are described by
// ImageMagick; an AVIF animation without a frame count gets one (one frame makes it a still
// image); an image sequence counted by ffprobe passes as it is.
boost::asio::awaitable<Result<Discovery, MagickError>> discover_magick_step(
    std::shared_ptr<TmpDir> tmp_dir, std::optional<Discovery> probed, std::uint64_t timeout,
    Bytes bytes);

// What discovery finds in a PNG, APNG, JPEG, GIF or WebP as the service's own encoders write
// them, from the header alone: the same kind and format, the size and the frame count (two
// or more) the tools report for such a file (an animated WebP as ImageMagick describes one
// whose frames lie within its canvas). None for every other file, where the tools must be
// asked: no header, a size the record cannot hold, a GIF frame reaching past its screen,
// AVIF and JPEG XL.
std::optional<Discovery> header_discovery(std::span<const std::byte> bytes) noexcept;

// The size step on its own: `discovery` unchanged unless it is a picture of 0x0, which is
// sized from the header of `bytes` (saturated at the largest size the record holds).
Result<Discovery, FfMpegError> sized_picture(Discovery discovery, std::span<const std::byte> bytes);

}  // namespace vex::discover
