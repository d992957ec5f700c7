// The orientation check of still images: does the image carry an orientation tag?
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "discover/discovery.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover::exiftool {

// An unsuccessful exit becomes CommandFailed, every other runner error Process.
ExifError from_process_error(ProcessError e);

// Sets `needs_reorient` of a still image; animations and videos pass through untouched and
// without running anything.
boost::asio::awaitable<Result<Discovery, ExifError>> check_reorient(
    std::shared_ptr<TmpDir> tmp_dir, Discovery discovery, std::uint64_t timeout, Bytes bytes);

// True when exiftool prints anything for "-n -Orientation" on the bytes: every file with an
// orientation tag counts, whatever its value. The bytes go to a temporary file read by a
// kept exiftool; where no such file can be written, to a run of its own on standard input.
boost::asio::awaitable<Result<bool, ExifError>> needs_reorienting(std::shared_ptr<TmpDir> tmp_dir,
                                                                  Bytes bytes,
                                                                  std::uint64_t timeout);

}  // namespace vex::discover::exiftool
