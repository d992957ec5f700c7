#include "validate/validate.h"

#include <utility>
#include <variant>

#include "discover/discover.h"
#include "discover/ffmpeg.h"
#include "discover/header.h"
#include "discover/jpeg_segments.h"
#include "discover/png_chunks.h"
#include "discover/tool_exit.h"
#include "sync/blocking_io.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "validate/compressed_chunks.h"
#include "validate/exiftool.h"
#include "validate/ffmpeg.h"
#include "validate/limits.h"
#include "validate/magick.h"
#include "validate/metadata_chunks.h"

namespace vex::validate {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vexilo::validate";

// A JPEG, PNG, APNG, JPEG XL, GIF or WebP keeps only the segments, chunks, boxes or blocks
// its pixels and timing need; none when its structure does not add up. `screened` is what
// the tool was given, when the tool leaves the image data as it was.
std::optional<Bytes> without_metadata_chunks(InternalFormat format, Bytes bytes, const Bytes& screened) {
  if (format == InternalFormat::image(ImageFormat::Jpeg)) return keep_jpeg_image_segments(std::move(bytes));
  if (format == InternalFormat::image(ImageFormat::Jxl)) return keep_jxl_codestream(std::move(bytes));
  if (format == InternalFormat::image(ImageFormat::Png) ||
      format == InternalFormat::animation(AnimationFormat::Apng))
    return keep_png_image_chunks(std::move(bytes), false, screened.view());
  return keep_picture_blocks(std::move(bytes));
}

// Whether the JPEG decoder of the variant tools (libjpeg, through ImageMagick) reads the
// coding process of `b`'s first frame: baseline, extended and progressive, Huffman or
// arithmetic. Lossless and hierarchical JPEGs are refused there, though ffprobe reads some.
// A file whose markers do not lead to a frame header is left to the tools to judge.
bool jpeg_process_read(const Bytes& bytes) {
  discover::JpegSegments segments(bytes.span());
  while (const auto s = segments.next()) {
    if (discover::jpeg_frame_marker(s->marker))
      return s->marker == 0xC0 || s->marker == 0xC1 || s->marker == 0xC2 || s->marker == 0xC9 ||
             s->marker == 0xCA;
    if (s->marker == 0xDA || s->marker == 0xD9) return true;
  }
  return true;
}

// The normaliser's whole output. Some damage only shows when a tool writes the file (ExifTool
// finds a JPEG without its end marker, a PNG cut short), so the run ends before the answer:
// a refusal is the client's invalid media file, never a failure of the store half-way. The
// chunks and boxes the tool leaves behind go then, filtered on the blocking pool.
template <class ToolError>
asio::awaitable<Result<Validated, Error>> written(InternalFormat format, std::string_view tool,
                                                  Result<Bytes, IoError> bytes, Bytes screened = {}) {
  if (!bytes) co_return Err(Error(discover::tool_read_error<ToolError>(tool, std::move(bytes).error())));
  auto filter = [format, bytes = std::move(*bytes), screened = std::move(screened)]() mutable {
    return without_metadata_chunks(format, std::move(bytes), screened);
  };
  std::optional<std::optional<Bytes>> kept = co_await sync::blocking_call(std::move(filter));
  if (!kept) co_return Err(Error(sync::lost_background_task()));
  if (!*kept) co_return Err(Error(discover::invalid_media<ToolError>(tool)));
  co_return Validated{format, ValidatedRead(BytesRead(std::move(**kept)))};
}

template <class ToolError, class Reader>
asio::awaitable<Result<Validated, Error>> finished(InternalFormat format, std::string_view tool,
                                                   Reader read, Bytes screened = {}) {
  co_return co_await written<ToolError>(format, tool, co_await std::move(read).read_to_end(),
                                        std::move(screened));
}

// The ExifTool pass of a file kept in its own format: on a kept tool where its input can be
// written to a file, else on a run of its own.
asio::awaitable<Result<Validated, Error>> strip(std::shared_ptr<TmpDir> tmp_dir,
                                                InternalFormat format, Bytes buffer,
                                                std::uint64_t timeout) {
  const bool jxl = format == InternalFormat::image(ImageFormat::Jxl);
  if (auto kept = co_await clear_metadata_kept(std::move(tmp_dir), buffer, timeout, jxl)) {
    // ExifTool leaves the image data as the screen kept it: it is not inflated again.
    if (*kept) co_return co_await written<ExifError>(format, "exiftool", std::move(**kept), buffer);
    ExifError e = std::move(*kept).error();
    if (auto* read = e.get_if<ExifError::Read>())
      co_return co_await written<ExifError>(format, "exiftool", Err(std::move(read->error)));
    co_return Err(Error(std::move(e)));
  }
  auto read = clear_metadata_bytes_read(buffer, timeout, jxl);
  if (!read) co_return Err(Error(std::move(read).error()));
  co_return co_await finished<ExifError>(format, "exiftool", std::move(*read), std::move(buffer));
}

asio::awaitable<Result<Validated, Error>> reencode(std::shared_ptr<TmpDir> tmp_dir,
                                                   InternalFormat format,
                                                   std::string_view input_name,
                                                   std::string_view output_name, bool coalesce,
                                                   std::optional<std::uint8_t> quality,
                                                   std::uint64_t timeout, Bytes buffer,
                                                   std::optional<unsigned> jxl_effort = std::nullopt) {
  auto read = co_await convert_image(std::move(tmp_dir), input_name, output_name, coalesce,
                                     quality, timeout, std::move(buffer), jxl_effort);
  if (!read) co_return Err(Error(std::move(read).error()));
  co_return co_await finished<MagickError>(format, "magick", std::move(*read));
}

asio::awaitable<Result<Validated, Error>> process_image_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                              Bytes buffer, ImageInput input,
                                                              std::uint16_t width,
                                                              std::uint16_t height,
                                                              const config::Image& image,
                                                              std::uint64_t timeout) {
  if (auto limits = validate_image_limits(buffer.size(), width, height, image); !limits)
    co_return Err(Error(std::move(limits).error()));
  const ImageOutput out = image_output_for(input.needs_reorient, input.format, image.format);
  const InternalFormat format = InternalFormat::image(out.format);
  if (!out.needs_transcode) {
    // A JPEG XL's ICC profile sits compressed inside its codestream, where no metadata tool
    // reaches: the picture is decoded and encoded again losslessly without it, as no stored
    // picture keeps a colour profile. At the encoder's default effort that takes over a
    // minute for 12 megapixels; effort 3 takes seconds, for a file about 6 % larger.
    if (out.format == ImageFormat::Jxl && jxl_has_icc_profile(buffer.view()))
      co_return co_await reencode(std::move(tmp_dir), format, input.format.magick_format(),
                                  out.format.magick_format(), false, 100, timeout,
                                  std::move(buffer), 3);
    co_return co_await strip(tmp_dir, format, std::move(buffer), timeout);
  }
  co_return co_await reencode(std::move(tmp_dir), format, input.format.magick_format(),
                              out.format.magick_format(), false,
                              config::ImageQuality::quality_for(image, out.format), timeout,
                              std::move(buffer));
}

asio::awaitable<Result<Validated, Error>> process_animation_inner(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, AnimationFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Animation& animation,
    std::uint64_t timeout) {
  if (auto limits = validate_animation_limits(buffer.size(), width, height, frames, animation);
      !limits)
    co_return Err(Error(std::move(limits).error()));
  const AnimationFormat::Output out = input.output_for(animation.format);
  const InternalFormat format = InternalFormat::animation(out.format);
  if (!out.needs_transcode) co_return co_await strip(tmp_dir, format, std::move(buffer), timeout);
  co_return co_await reencode(std::move(tmp_dir), format, input.magick_format(),
                              out.format.magick_format(), true,
                              config::AnimationQuality::quality_for(animation, out.format),
                              timeout, std::move(buffer));
}

// The limits applied to what the picture's header declares, before any tool decodes it: a
// small file can declare a size whose decoding takes gigabytes (a PNG of 16000x16000 at 16
// bits per channel is 2 MB).
Result<void, ValidationError> declared_limits(const discover::PictureHeader& h, std::uint64_t size,
                                              const Validations& validations) {
  if (h.animation)
    return validate_animation_limits(size, h.width, h.height, h.frames, validations.animation);
  return validate_image_limits(size, h.width, h.height, validations.image);
}

// A tool that ran out of time while discovery counted the frames (ffprobe, or ImageMagick
// reading every frame) of a file without a header read here was given more frames than any
// limit lets through: the client's error, under the frame limit's code.
template <class ToolError>
bool counting_timed_out(const ToolError& e) {
  if (const auto* read = e.template get_if<typename ToolError::Read>())
    return read->error.kind() == IoErrorKind::TimedOut;
  if (const auto* process = e.template get_if<typename ToolError::Process>())
    return process->error.template is<ProcessError::Timeout>();
  return false;
}

bool counting_timed_out(const Error& e) {
  const ErrorKind* k = e.kind();
  if (k == nullptr) return false;
  if (const auto* ffmpeg = k->get_if<kind::Ffmpeg>()) return counting_timed_out(ffmpeg->error);
  if (const auto* magick = k->get_if<kind::Magick>()) return counting_timed_out(magick->error);
  return false;
}

// Unless the header has counted the frames and scans already, from the file's structure, and
// they met the limits: then the file gave the tool nothing to count for long, and the time
// went to a machine that stalled (a store or a repository that stopped answering, a starved
// processor). That is the service's failure, which the client may try again.
Error stalled_count(const Error& e) {
  const ErrorKind* k = e.kind();
  if (k != nullptr && k->get_if<kind::Magick>())
    return Error(MagickError(MagickError::Read{process::timed_out_error()}));
  return Error(FfMpegError(FfMpegError::Read{process::timed_out_error()}));
}

// The frame count a container declares is checked before the frames are counted, which
// decodes every one of them: a small file can declare millions. The declared count is an
// estimate (a duration may cover the sound past the last frame, a rate is an average), so
// only a count past twice the limit is refused here; the counted frames meet the limit
// itself. A picture codec in a video container is no picture, and only a video could be
// one: with videos off it meets that switch first.
asio::awaitable<Result<void, Error>> container_limits(std::shared_ptr<TmpDir> tmp_dir,
                                                      const Bytes& buffer,
                                                      const Validations& validations,
                                                      std::uint64_t timeout) {
  auto declared = co_await discover::ffmpeg::declared_discovery(std::move(tmp_dir), timeout, buffer);
  if (!declared) {
    if (counting_timed_out(declared.error()))
      co_return Err(Error(ValidationError(ValidationError::Frames{})));
    co_return Result<void, Error>();  // discovery gives its own answer to what it cannot read
  }
  if (declared->picture_in_video_container) {
    if (!validations.video.enable) co_return Err(Error(ValidationError(ValidationError::VideoDisabled{})));
    co_return Err(Error(discover::invalid_media<FfMpegError>("ffprobe")));
  }
  if (!declared->discovery || !declared->discovery->frames) co_return Result<void, Error>();
  const std::uint64_t frames = *declared->discovery->frames;
  const auto& input = declared->discovery->input.value;
  std::optional<std::uint64_t> limit;
  if (std::holds_alternative<VideoStreamFormat>(input)) {
    if (!validations.video.enable) co_return Err(Error(ValidationError(ValidationError::VideoDisabled{})));
    limit = validations.video.max_frame_count;
  } else if (std::holds_alternative<AnimationFormat>(input)) {
    limit = validations.animation.max_frame_count;
  }
  if (limit && frames > 2 * *limit) co_return Err(Error(ValidationError(ValidationError::Frames{})));
  co_return Result<void, Error>();
}

// What the upload's own structure decides before any tool reads a byte of it, and what the
// tools then read: the header's limits, the compressed metadata's bound, and the file as the
// whitelist of its format keeps it. Pure work over the whole upload, bounded by the limits
// the header meets first; it runs on the blocking pool.
struct Screened {
  Bytes buffer;
  std::optional<discover::PictureHeader> header;
};

Result<Screened, Error> screen(Bytes buffer, const Validations& validations) {
  const std::uint64_t sent = buffer.size();
  // A JPEG reaches every tool as its walk keeps it (with the EXIF and XMP segments the
  // orientation is read from), and only in a coding process the variants' decoder reads:
  // what a segment the walk steps over holds (scans ffmpeg would find there) reaches none,
  // and the scans its header counts below are the scans they decode.
  if (buffer.view().starts_with("\xFF\xD8")) {
    std::optional<Bytes> kept = keep_jpeg_image_segments(std::move(buffer), true);
    if (!kept || !jpeg_process_read(*kept))
      return Err(Error(discover::invalid_media<MagickError>("magick")));
    buffer = std::move(*kept);
  }
  // The other formats' limits are checked on the file as sent, before any block is dropped:
  // frames nested where the filter below would drop them are still frames its decoders would
  // have shown. The size is the upload's. Formats without a header read here (videos, JPEG
  // XL, AVIF sequences) have their container asked.
  const auto header = discover::read_picture_header(buffer.span());
  if (header) {
    if (auto declared = declared_limits(*header, sent, validations); !declared)
      return Err(Error(std::move(declared).error()));
    // Each frame meets the limits, but every tool that reads an animation decodes all of
    // them: an APNG's frames together meet a budget of image data.
    if (header->animation && discover::png_frames_image_data_size(buffer.view()) > kMaxApngImageData)
      return Err(Error(ValidationError(ValidationError::Frames{})));
    // What is checked here must be what every later tool reads, and what they can decode.
    if (header->tools_disagree || header->undecodable)
      return Err(Error(discover::invalid_media<MagickError>("magick")));
    // A second picture after a JPEG's end (a camera's preview or depth map) is trailing data:
    // the stored file is the first.
    if (header->end != 0) buffer = buffer.slice(0, header->end);
  }
  if (!compressed_metadata_within(buffer.view()) || !jxl_container_whole(buffer.view()) ||
      !mp4_movie_plain(buffer.view()))
    return Err(Error(discover::invalid_media<MagickError>("magick")));
  // A GIF, WebP, PNG or AVIF reaches the tools with none of its blocks that decide no pixel, and
  // only when its structure is one its decoders read (libwebp's demuxer takes no frame past
  // the canvas and no frame cut short, where other readers show a still; a PNG's image data
  // inflates to its rows and no further).
  std::optional<Bytes> kept = keep_picture_blocks(std::move(buffer));
  if (!kept) return Err(Error(discover::invalid_media<MagickError>("magick")));
  return Screened{std::move(*kept), header};
}

asio::awaitable<Result<Validated, Error>> validate_bytes_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                               Bytes buffer,
                                                               Validations validations,
                                                               std::uint64_t timeout) {
  if (buffer.empty()) co_return Err(Error(ValidationError(ValidationError::Empty{})));
  auto screen_job = [buffer = std::move(buffer), validations]() mutable {
    return screen(std::move(buffer), validations);
  };
  auto screened = co_await sync::blocking_call(std::move(screen_job));
  if (!screened) co_return Err(Error(sync::lost_background_task()));
  if (!*screened) co_return Err(std::move(*screened).error());
  buffer = std::move((*screened)->buffer);
  const std::optional<discover::PictureHeader> header = (*screened)->header;
  if (!header) {
    if (auto declared = co_await container_limits(tmp_dir, buffer, validations, timeout); !declared)
      co_return Err(std::move(declared).error());
  }
  auto discovered = co_await discover::discover_bytes(tmp_dir, timeout, buffer);
  if (!discovered) {
    if (counting_timed_out(discovered.error())) {
      if (header) co_return Err(stalled_count(discovered.error()));
      co_return Err(Error(ValidationError(ValidationError::Frames{})));
    }
    co_return Err(std::move(discovered).error());
  }
  const discover::Discovery d = std::move(*discovered);
  const std::uint32_t frames = d.frames.value_or(1);

  if (auto* image = std::get_if<ImageInput>(&d.input.value)) {
    // An animated JPEG XL: JPEG XL is a still-picture format here.
    if (frames > 1) co_return Err(Error(ValidationError(ValidationError::Frames{})));
    co_return co_await process_image(std::move(tmp_dir), std::move(buffer), *image, d.width,
                                     d.height, validations.image, timeout);
  }
  if (auto* animation = std::get_if<AnimationFormat>(&d.input.value)) {
    co_return co_await process_animation(std::move(tmp_dir), std::move(buffer), *animation,
                                         d.width, d.height, frames, validations.animation,
                                         timeout);
  }
  const auto& video = std::get<VideoStreamFormat>(d.input.value);
  auto out = co_await process_video(std::move(tmp_dir), std::move(buffer), video, d.width,
                                    d.height, frames, validations.video, timeout);
  if (!out) co_return Err(std::move(out).error());
  co_return Validated{out->format, ValidatedRead(std::move(out->read))};
}

}  // namespace

ImageOutput image_output_for(bool needs_reorient, ImageFormat input,
                             std::optional<ImageFormat> configured) {
  if (!configured) return ImageOutput{needs_reorient, input};
  return ImageOutput{needs_reorient || *configured != input, *configured};
}

asio::awaitable<Result<Validated, Error>> validate_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                         Bytes buffer, Validations validations,
                                                         std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "validate_bytes");
  return trace::instrument(span, validate_bytes_inner(std::move(tmp_dir), std::move(buffer),
                                                      validations, timeout));
}

asio::awaitable<Result<Validated, Error>> process_image(std::shared_ptr<TmpDir> tmp_dir,
                                                        Bytes buffer, ImageInput input,
                                                        std::uint16_t width,
                                                        std::uint16_t height,
                                                        const config::Image& image,
                                                        std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "process_image",
                       {"tmp_dir", tmp_dir->log_form()}, {"input", input.log_form()},
                       {"width", width}, {"height", height}, {"timeout", timeout});
  return trace::instrument(span, process_image_inner(std::move(tmp_dir), std::move(buffer), input,
                                                     width, height, image, timeout));
}

asio::awaitable<Result<Validated, Error>> process_animation(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, AnimationFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Animation& animation,
    std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "process_animation",
                       {"input", input.log_form()}, {"width", width}, {"height", height},
                       {"frames", frames}, {"timeout", timeout});
  return trace::instrument(span, process_animation_inner(std::move(tmp_dir), std::move(buffer),
                                                         input, width, height, frames, animation,
                                                         timeout));
}

}  // namespace vex::validate
