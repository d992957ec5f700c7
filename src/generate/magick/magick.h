// The magick runs of variant generation, reading their input from the store: the variant
// conversion (the operations of the processing chain) and the animation still (one frame
// of an animated original, saved as the hash's motion file). Both copy the stored file
// chunk by chunk into the conversion core's temporary input and hand back its reader, which
// owns the input file and ImageMagick's scratch folder until it is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors/wrapped.h"
#include "core/formats.h"
#include "core/result.h"
#include "magick/convert.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"

namespace vex::generate {

// A writer of the conversion's input file from a stream of the stored file (Write when a
// chunk cannot be read or written).
magick::InputWriter stream_writer(store::IoStream stream);

// "convert", the input's first frame (an animation becoming a still must not write every
// frame), "-coalesce" when the output is animated, "-quality" N when given, "FMT:-".
std::vector<std::string> animation_still_args(const std::filesystem::path& input,
                                              ProcessableFormat input_format,
                                              ProcessableFormat format,
                                              std::optional<std::uint8_t> quality);

// The stream of the whole stored file, or Store with the store's error.
template <store::StoreBackend S>
boost::asio::awaitable<Result<store::IoStream, MagickError>> open_input(const S& store,
                                                                        store::Identifier from) {
  auto stream = co_await store.to_stream(std::move(from), std::nullopt, std::nullopt);
  if (!stream) co_return Err(MagickError(MagickError::Store{std::move(stream).error()}));
  co_return std::move(*stream);
}

// The variant conversion of the stored file `from` with the chain's `args`.
template <store::StoreBackend S>
boost::asio::awaitable<Result<magick::ConversionRead, MagickError>> process_image_store_read(
    std::shared_ptr<TmpDir> tmp_dir, const S& store, store::Identifier from,
    std::vector<std::string> args, ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout) {
  auto stream = co_await open_input(store, std::move(from));
  if (!stream) co_return Err(std::move(stream).error());
  co_return co_await magick::process_image_with_writer(std::move(tmp_dir), std::move(args),
                                                       input_format, format, quality, timeout,
                                                       stream_writer(std::move(*stream)));
}

// The still of the stored animation `from` in the still format `format`.
boost::asio::awaitable<Result<magick::ConversionRead, MagickError>> convert_animation_still(
    std::shared_ptr<TmpDir> tmp_dir, ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout, magick::InputWriter write_input);

template <store::StoreBackend S>
boost::asio::awaitable<Result<magick::ConversionRead, MagickError>> animation_still(
    std::shared_ptr<TmpDir> tmp_dir, const S& store, store::Identifier from,
    ProcessableFormat input_format, ProcessableFormat format, std::optional<std::uint8_t> quality,
    std::uint64_t timeout) {
  auto stream = co_await open_input(store, std::move(from));
  if (!stream) co_return Err(std::move(stream).error());
  co_return co_await convert_animation_still(std::move(tmp_dir), input_format, format, quality,
                                             timeout, stream_writer(std::move(*stream)));
}

}  // namespace vex::generate
