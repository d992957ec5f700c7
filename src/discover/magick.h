// The ImageMagick steps of discovery: the full description of every frame ("JSON:") where
// ffprobe's answer is missing or not enough, and the frame count of an AVIF ("INFO:").
// Both read the image headers only ("-ping").
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "discover/discovery.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover::magick {

boost::asio::awaitable<Result<Discovery, MagickError>> discover_file(std::shared_ptr<TmpDir> tmp_dir,
                                                                     std::uint64_t timeout,
                                                                     Bytes bytes);

// At least 1.
boost::asio::awaitable<Result<std::uint32_t, MagickError>> count_avif_frames(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes);

}  // namespace vex::discover::magick
