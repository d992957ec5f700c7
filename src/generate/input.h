// Generation input selection: which stored file a variant is converted from.
//
// A still original, and an animation whose variant stays animated, are converted from the
// original itself. A video, and an animation whose variant is a still image, are converted
// from a still made once from the original: saved as the hash's motion file, its identifier
// recorded as the hash's motion identifier and reused by every later generation. A video's
// still is one ffmpeg frame in the still format media.image.format selects (JPEG when unset);
// an animation's still is its first frame in media.image.format itself (WebP when unset).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/details.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/hash.h"
#include "core/result.h"
#include "generate/ffmpeg/thumbnail.h"
#include "generate/magick/magick.h"
#include "generate/semaphore.h"
#include "generate/unrecorded.h"
#include "repo/repo.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::generate {

// Saves the still the reader yields and records it as the hash's motion file; a still whose
// record failed has its removal queued before the failure is returned.
template <store::StoreBackend S, class Reader>
boost::asio::awaitable<Result<repo::Identifier, Error>> save_motion(const repo::ArcRepo& repo,
                                                                    const S& store, Hash hash,
                                                                    Reader reader,
                                                                    MediaType media_type) {
  auto saved = co_await store.save_async_read(std::move(reader), std::move(media_type));
  if (!saved) co_return Err(Error(std::move(saved).error()));
  auto related = co_await repo->relate_motion_identifier(std::move(hash), *saved);
  if (!related) {
    co_await queue_unrecorded_removal(repo, *saved);
    co_return Err(Error(std::move(related).error()));
  }
  co_return std::move(*saved);
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<repo::Identifier, Error>> input_identifier_inner(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, TargetFormat output_format,
    Hash hash, Details original_details, const config::Media& media) {
  const std::optional<ProcessableFormat> input = original_details.internal_format().processable_format();
  const bool still_path = !input || input->animation_to_still(input->process_to(output_format));

  if (!still_path) {
    auto id = co_await repo->identifier(std::move(hash));
    if (!id) co_return Err(Error(std::move(id).error()));
    if (!*id) co_return Err(Error(kind::MissingIdentifier{}));
    co_return std::move(**id);
  }

  auto motion = co_await repo->motion_identifier(hash);
  if (!motion) co_return Err(Error(std::move(motion).error()));
  if (*motion) co_return std::move(**motion);

  auto original = co_await repo->identifier(hash);
  if (!original) co_return Err(Error(std::move(original).error()));
  if (!*original) co_return Err(Error(kind::MissingIdentifier{}));

  if (!input) {
    const ThumbnailFormat thumbnail_format = ThumbnailFormat::for_image_format(media.image.format);
    const MediaType frame_type = thumbnail_format.media_type();
    const std::optional<VideoFormat> video = original_details.video_format();
    auto frame = co_await ffmpeg::thumbnail(tmp_dir, store, std::move(**original),
                                            video.value_or(VideoFormat(VideoFormat::Value::Mp4)), thumbnail_format,
                                            media.process_timeout);
    if (!frame) co_return Err(Error(std::move(frame).error()));
    auto saved_frame = co_await save_motion(repo, store, std::move(hash), std::move(*frame), frame_type);
    co_return saved_frame;
  }

  const ImageFormat image_format = media.image.format.value_or(ImageFormat(ImageFormat::Value::Webp));
  const MediaType still_type = image_format.media_type();
  const std::optional<std::uint8_t> quality = config::ImageQuality::quality_for(media.image, image_format);
  auto still = co_await animation_still(tmp_dir, store, std::move(**original), *input,
                                        ProcessableFormat(image_format), quality,
                                        media.process_timeout);
  if (!still) co_return Err(Error(std::move(still).error()));
  auto saved_still = co_await save_motion(repo, store, std::move(hash), std::move(*still), still_type);
  co_return saved_still;
}

// The identifier of the stored file to convert: the original, or the hash's motion file
// (made and recorded on first need). MissingIdentifier when the hash has no original.
template <store::StoreBackend S>
boost::asio::awaitable<Result<repo::Identifier, Error>> input_identifier(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, TargetFormat output_format,
    Hash hash, Details original_details, const config::Media& media) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "input_identifier");
  co_return co_await trace::instrument(
      std::move(span),
      input_identifier_inner(std::move(tmp_dir), std::move(repo), std::move(store), output_format,
                             std::move(hash), std::move(original_details), media));
}

}  // namespace vex::generate
