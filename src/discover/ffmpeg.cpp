#include "discover/ffmpeg.h"

#include <utility>
#include <vector>

#include "discover/tmp_input.h"
#include "discover/tool_exit.h"
#include "process/child_process.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::discover::ffmpeg {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vexilo::discover::ffmpeg";

asio::awaitable<Result<std::optional<Discovery>, FfMpegError>> discover_file_inner(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  Bytes output;
  {
    auto input = co_await write_tmp_input(tmp_dir, std::move(bytes));
    if (!input) co_return Err(tool_error<FfMpegError>(std::move(input).error()));
    const std::vector<std::string> args = {
        "-v", "quiet", "-count_frames", "-show_entries",
        "stream=width,height,nb_read_frames,codec_name,pix_fmt:stream_tags=alpha_mode:format=format_name:"
        "format_tags=major_brand",
        "-of",
        "default=noprint_wrappers=1:nokey=1", "-print_format", "json", "-format_whitelist",
        kFormatWhitelist, input->path().string()};
    auto child = process::ChildProcess::run("ffprobe", args, {}, timeout);
    if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
    auto read = co_await std::move(*child).read().read_to_end();
    if (!read) co_return Err(tool_read_error<FfMpegError>("ffprobe", std::move(read).error()));
    output = std::move(*read);
  }  // the temporary file goes here, before parsing

  auto parsed = parse_ffmpeg_output(output.view());
  if (!parsed) co_return Err(FfMpegError(FfMpegError::Json{DynError(std::move(parsed).error())}));
  auto found = parse_discovery(std::move(*parsed));
  if (!found.discovery) co_return std::nullopt;

  Discovery discovery = std::move(*found.discovery);
  if (auto* video = std::get_if<VideoStreamFormat>(&discovery.input.value)) {
    if (auto* webm = std::get_if<VideoStreamFormat::Webm>(&video->value)) {
      if (auto* alpha = std::get_if<AlphaCodec>(&webm->video_codec.value); alpha && found.alpha_mode) {
        alpha->alpha = true;
      } else if (alpha && found.pix_fmt) {
        auto has_alpha = co_await pixel_format_has_alpha(*found.pix_fmt, timeout);
        if (!has_alpha) co_return Err(std::move(has_alpha).error());
        alpha->alpha = *has_alpha;
      }
    }
  }
  co_return std::optional<Discovery>(std::move(discovery));
}

}  // namespace

asio::awaitable<Result<std::optional<Discovery>, FfMpegError>> discover_file(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "discover_file",
                       {"tmp_dir", tmp_dir->log_form()}, {"timeout", timeout});
  return trace::instrument(span, discover_file_inner(std::move(tmp_dir), timeout, std::move(bytes)));
}

asio::awaitable<Result<PixelFormatSet, FfMpegError>> query_alpha_pixel_formats(std::uint64_t timeout) {
  auto child = process::ChildProcess::run(
      "ffprobe",
      {"-v", "0", "-show_entries", "pixel_format=name:flags=alpha", "-of", "compact=p=0",
       "-print_format", "json"},
      {}, timeout);
  if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
  auto read = co_await std::move(*child).read().read_to_end();
  if (!read) co_return Err(FfMpegError(FfMpegError::Read{std::move(read).error()}));
  auto set = parse_pixel_formats(read->view());
  if (!set) co_return Err(FfMpegError(FfMpegError::Json{DynError(std::move(set).error())}));
  co_return std::move(*set);
}

asio::awaitable<Result<bool, FfMpegError>> pixel_format_has_alpha(std::string name,
                                                                  std::uint64_t timeout) {
  if (auto known = alpha_pixel_formats()) co_return known->contains(name);
  auto fresh = co_await query_alpha_pixel_formats(timeout);
  if (!fresh) co_return Err(std::move(fresh).error());
  const bool answer = fresh->contains(name);
  store_alpha_pixel_formats(std::make_shared<const PixelFormatSet>(std::move(*fresh)));
  co_return answer;
}

}  // namespace vex::discover::ffmpeg
