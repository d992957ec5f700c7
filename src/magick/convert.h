// ImageMagick conversions: the input goes into a temporary file, `magick convert` reads it
// and writes the result to its standard output, and the caller reads that output through a
// ConversionRead, which also owns the temporary file and ImageMagick's scratch folder.
//
// One core (convert_with_writer) serves every conversion: the operation pipeline of
// pre-processing and variant generation (process_image_*), and the re-encoding of uploads
// (convert_image in validate/). The callers differ only in how the input file is filled and
// in the argument list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/formats.h"
#include "core/io_error.h"
#include "core/result.h"
#include "file/file.h"
#include "process/child_process.h"
#include "tmp_file/tmp_file.h"

namespace vex::magick {

// The reader over a conversion's output. Destroying it drops, in this order, the magick
// run (killed when still going), the input file and the scratch folder (both removed in
// the background).
class ConversionRead {
 public:
  ConversionRead(process::ProcessRead read, TmpFile input, TmpFolder folder)
      : folder_(std::move(folder)), input_(std::move(input)), read_(std::move(read)) {}
  ConversionRead(ConversionRead&&) noexcept = default;
  ~ConversionRead() = default;

  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    return read_.read_some(buf);
  }
  boost::asio::awaitable<Result<Bytes, IoError>> read_to_end() && {
    return std::move(read_).read_to_end();
  }

  const std::filesystem::path& input_path() const noexcept { return input_.path(); }
  const std::filesystem::path& folder_path() const noexcept { return folder_.path(); }

 private:
  // Declared first so that it is destroyed last: the child dies before its files go.
  TmpFolder folder_;
  TmpFile input_;
  process::ProcessRead read_;
};

// Fills the freshly created input file and hands it back, or fails with its own error.
using InputWriter = std::function<boost::asio::awaitable<Result<File, MagickError>>(File)>;

// The argument list of one run (without the program name), given the input file's path.
using ArgsBuilder = std::function<std::vector<std::string>(const std::filesystem::path& input)>;

// The core: scratch folder (CreateTemporaryDirectory), input path without extension
// directly in `tmp_dir`, its parent directories (CreateDir), the file (CreateFile), the
// writer (its own error), close, then "magick" with `make_args(path)` and
// MAGICK_TEMPORARY_PATH set to the scratch folder (a start failure is Process). A failure
// of magick after its start arrives through the reader.
boost::asio::awaitable<Result<ConversionRead, MagickError>> convert_with_writer(
    std::shared_ptr<TmpDir> tmp_dir, InputWriter writer, ArgsBuilder make_args,
    std::uint64_t timeout);

// A writer that puts `bytes` into the file (Write on failure).
InputWriter bytes_writer(Bytes bytes);

// The input argument: "FMT:path". `first_frame` reads only the first frame ("FMT:path[0]"):
// an animation that becomes a still must not write every frame into the still's output.
std::string input_argument(std::string_view magick_format, const std::filesystem::path& path,
                           bool first_frame = false);

// "convert", the input (first frame only when an animation becomes a still), "-coalesce"
// for animated input, `args` in order, "-strip" (no profile, comment or property of the
// input reaches the output), "-quality" N when given, "FMT:-".
std::vector<std::string> process_image_args(const std::filesystem::path& input,
                                            std::span<const std::string> args,
                                            ProcessableFormat input_format,
                                            ProcessableFormat format,
                                            std::optional<std::uint8_t> quality);

// The operation pipeline with a caller-supplied writer of the input file.
boost::asio::awaitable<Result<ConversionRead, MagickError>> process_image_with_writer(
    std::shared_ptr<TmpDir> tmp_dir, std::vector<std::string> args,
    ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout, InputWriter writer);

// The input an object with read_some (0 at its end), copied into the file through one
// 8 KiB buffer; any failure of the copy is Write and nothing is started.
template <class Reader>
boost::asio::awaitable<Result<ConversionRead, MagickError>> process_image_stream_read(
    std::shared_ptr<TmpDir> tmp_dir, Reader input, std::vector<std::string> args,
    ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout) {
  auto shared = std::make_shared<Reader>(std::move(input));
  InputWriter writer = [shared](File file) -> boost::asio::awaitable<Result<File, MagickError>> {
    auto copied = co_await file.write_from_async_read(*shared);
    if (!copied) co_return Err(MagickError(MagickError::Write{std::move(copied).error()}));
    co_return std::move(file);
  };
  co_return co_await process_image_with_writer(std::move(tmp_dir), std::move(args), input_format,
                                               format, quality, timeout, std::move(writer));
}

}  // namespace vex::magick
