// Variant processing: one variant of one original, made under a processing permit, saved to
// the store and related to the original's hash under its variant key.
//
// The permit covers the media work: input selection (with the still of a video or an
// animation), the input's details, the conversion, the read of its output into memory and
// the output's details (read from its header where that settles them, discovered by a tool
// otherwise), so that no tool of a generation runs outside it. The save and the repository
// writes run without it. When another
// run related the same variant first, this run removes its own file and still returns its
// output; when relating fails for any other reason, the new file is removed as well (nothing
// refers to it, and every repeat of the request would leave one more), and the error
// returned.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrent_processor/process_map.h"
#include "config/config_file.h"
#include "core/details.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/hash.h"
#include "core/result.h"
#include "discover/details.h"
#include "generate/input.h"
#include "generate/magick/magick.h"
#include "generate/semaphore.h"
#include "generate/unrecorded.h"
#include "ingest/ensure_details.h"
#include "process/child_process.h"
#include "processor/process_chain.h"
#include "processor/processor.h"
#include "repo/repo.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "validate/metadata_chunks.h"

namespace vex::generate {

using concurrent_processor::ProcessFuture;
using concurrent_processor::ProcessResult;
using ConfigPtr = std::shared_ptr<const config::ConfigFile>;

// The quality configured for output in `format`, by its kind.
std::optional<std::uint8_t> output_quality(const config::Media& media, ProcessableFormat format);

// A variant that its format cannot hold, known before any tool runs: an AVIF still of more
// pixels than AV1's largest level puts in one picture (35,651,584, 8192x4352). ImageMagick
// would spend its encoding time to write an empty file.
// A JPEG XL still is refused so when the encoder could not hold it within the media tools'
// memory bound (cjxl needs about 220 bytes a pixel): it would run for long to fail.
// Past either the variant is refused as too many pixels (400 "validate-area").
// The output's size is the one the command's steps give the input's.
Result<void, Error> output_fits_format(ProcessableFormat format, const Details& input,
                                       const std::vector<std::string>& args);

// An animated variant whose making certainly runs past `timeout_seconds`, known before any
// tool runs. A long or large animation that stays one is made a frame at a time, at a cost
// that grows with its frames and the pixels of every frame at each step: decoding, each
// operation on the size it meets, and the encoding of the result. The figures are what the
// tools take here with the machine to themselves, so a variant refused (400 "validate-area",
// the log naming the estimate and the limit) could not be made in time even then; the
// time-out stays the bound of the rest, which a busy machine can still reach.
Result<void, Error> animation_in_time(ProcessableFormat input_format, ProcessableFormat format,
                                      const Details& input, const std::vector<std::string>& args,
                                      std::uint64_t timeout_seconds);

// A tool that exits unsuccessfully on a file already accepted could not make this variant:
// the service's failure, not the client's bad input, so a 500 whose code says a command
// failed ("command-failure"), never the 400 an upload the tools refuse gets. Any other failed
// read is the service's failure to read the tool's output. A GIF or WebP the tool wrote that
// does not read is as an unsuccessful exit.
inline MagickError variant_failure(ExitStatus status) {
  return MagickError(MagickError::Process{ProcessError(ProcessError::Status{"magick", status})});
}
inline MagickError variant_failure(IoError e) {
  if (auto status = process::unsuccessful_exit(e)) return variant_failure(*status);
  return MagickError(MagickError::Read{std::move(e)});
}

template <store::StoreBackend S>
ProcessFuture process_inner(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                            TargetFormat output_format, std::string thumbnail_path,
                            std::vector<std::string> thumbnail_args, Details original_details,
                            ConfigPtr config, Hash hash) {
  GenerateMetricsGuard guard = GenerateMetricsGuard::guard();
  auto acquired = co_await process_semaphore().acquire();
  if (!acquired) co_return Err(Error(kind::Semaphore{}));
  std::optional<sync::Semaphore::Permit> permit(std::move(*acquired));
  const config::Media& media = config->media;

  auto input = co_await input_identifier(tmp_dir, repo, store, output_format, hash,
                                         std::move(original_details), media);
  if (!input) co_return Err(std::move(input).error());
  auto input_details =
      co_await ingest::ensure_details_identifier(tmp_dir, repo, store, config, *input);
  if (!input_details) co_return Err(std::move(input_details).error());
  // Input selection never hands over a video; only details recorded against the stored
  // file could, and those cannot be converted.
  const std::optional<ProcessableFormat> input_format =
      input_details->internal_format().processable_format();
  if (!input_format) co_return Err(Error());
  const ProcessableFormat format = input_format->process_to(output_format);
  processor::bound_blurs(thumbnail_args, std::max(input_details->inner.width, input_details->inner.height));
  processor::bound_areas(thumbnail_args, {input_details->inner.width, input_details->inner.height});
  if (auto fits = output_fits_format(format, *input_details, thumbnail_args); !fits)
    co_return Err(std::move(fits).error());
  if (auto in_time = animation_in_time(*input_format, format, *input_details, thumbnail_args,
                                       media.process_timeout);
      !in_time)
    co_return Err(std::move(in_time).error());

  auto reader = co_await process_image_store_read(tmp_dir, store, *input, std::move(thumbnail_args),
                                                  *input_format, format,
                                                  output_quality(media, format), media.process_timeout);
  if (!reader) co_return Err(Error(std::move(reader).error()));
  auto read_span = VEX_SPAN(trace::Level::Info, kTarget, "Reading processed image to vec");
  auto read = co_await trace::instrument(std::move(read_span), std::move(*reader).read_to_end());
  if (!read) {
    // A conversion that ran out of its time is the request's time-out, not a failure of the
    // service's input or output.
    if (read.error().kind() == IoErrorKind::TimedOut)
      co_return Err(Error(MagickError(MagickError::Process{ProcessError(ProcessError::Timeout{"magick"})})));
    co_return Err(Error(variant_failure(std::move(read).error())));
  }
  // A GIF or WebP variant keeps only what decides its pixels and timing, as its original.
  std::optional<Bytes> kept = validate::keep_picture_blocks(std::move(*read));
  if (!kept) co_return Err(Error(variant_failure(ExitStatus::from_wait_status(1 << 8))));
  Bytes bytes = std::move(*kept);

  auto details = co_await discover::output_details(tmp_dir, media.process_timeout, bytes);
  if (!details) co_return Err(std::move(details).error());
  permit.reset();
  auto saved = co_await store.save_bytes(bytes, details->media_type());
  if (!saved) co_return Err(Error(std::move(saved).error()));
  const repo::Identifier identifier = *saved;

  // The details first: once the variant record names the file, a clean-up of the hash may
  // remove the file and its details at any moment, and details recorded after that would
  // name nothing.
  auto recorded = co_await repo->relate_details(identifier, *details);
  if (!recorded) {
    (void)co_await store.remove(identifier);
    co_return Err(Error(std::move(recorded).error()));
  }
  auto related = co_await repo->relate_variant_identifier(hash, processor::variant_key(thumbnail_path),
                                                          identifier);
  if (!related) {
    co_await queue_unrecorded_removal(repo, identifier);
    co_return Err(Error(std::move(related).error()));
  }
  if (!related->has_value()) {
    // Another run related this variant first, whose file stays the variant: this file and
    // its details go.
    auto removed = co_await store.remove(identifier);
    if (removed) (void)co_await repo->cleanup_details(identifier);
    if (!removed) co_return Err(Error(std::move(removed).error()));
  }
  std::move(guard).disarm();
  co_return ProcessResult{std::move(*details), std::move(bytes)};
}

// The generation of one variant; not started until it is first awaited.
template <store::StoreBackend S>
ProcessFuture process(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                      TargetFormat output_format, std::string thumbnail_path,
                      std::vector<std::string> thumbnail_args, Details original_details,
                      ConfigPtr config, Hash hash) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "process", {"tmp_dir", tmp_dir->log_form()},
                       {"output_format", output_format.log_form()},
                       {"thumbnail_path", fmt::format("{:?}", thumbnail_path)},
                       {"thumbnail_args", fmt::format("{}", thumbnail_args)},
                       {"original_details", original_details.log_form()});
  co_return co_await trace::instrument(
      std::move(span),
      process_inner(std::move(tmp_dir), std::move(repo), std::move(store), output_format,
                    std::move(thumbnail_path), std::move(thumbnail_args),
                    std::move(original_details), std::move(config), std::move(hash)));
}

}  // namespace vex::generate
