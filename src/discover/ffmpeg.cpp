/*
 * Runs ffprobe and jxlinfo as child processes and turns what they print into a classified
 * description of the uploaded bytes. Both discovery paths write the bytes to a temporary file,
 * collect the tool's output and pass it through parse_ffmpeg_output and then parse_discovery. The
 * path that decodes frames may follow up with a jxlinfo run for JPEG XL and an alpha lookup for
 * VP8 and VP9. Each tool run is given the caller's full timeout, not what is left of it. The set
 * of alpha pixel formats is the one thing kept between calls.
 */
#include "discover/ffmpeg.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// The whole standard output of `program` run on `args`, or the tool's failure.
asio::awaitable<Result<Bytes, FfMpegError>> tool_output(const char* program,
                                                        const std::vector<std::string>& args,
                                                        std::uint64_t timeout) {
  // `program` and `args` are a pointer and a reference held across the suspension below, so the
  // caller must keep both alive until its await ends; the callers here keep `args` in their own
  // coroutine frame.
  auto child = process::ChildProcess::run(program, args, {}, timeout);
  if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
  auto read = co_await std::move(*child).read().read_to_end();
  if (!read) co_return Err(tool_read_error<FfMpegError>(program, std::move(read).error()));
  co_return std::move(*read);
}

// The frames an animated JPEG XL declares in its header, as jxlinfo lists them without
// decoding them; none for a still (ffprobe reads only the first frame of an animation).
asio::awaitable<Result<std::optional<std::uint32_t>, FfMpegError>> jxl_frames(
    const std::filesystem::path& path, std::uint64_t timeout) {
  const std::vector<std::string> args = {path.string()};
  auto out = co_await tool_output("jxlinfo", args, timeout);
  if (!out) co_return Err(std::move(out).error());
  const std::string_view text = out->view();
  // Only the first line decides; when there is no line break, find returns npos and the whole text
  // is that line. The empty optional is a success that means "still", not a failure.
  if (text.substr(0, text.find('\n')).find("animation") == std::string_view::npos)
    co_return std::optional<std::uint32_t>();
  std::uint32_t frames = 0;
  // A last line without a line break ends at text.size(), which puts `at` one past it and stops
  // the loop. In "a\nframe:1" (9 characters) the lines end at 1 and 9, and `at` goes 0, 2, 10.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.substr(at, end - at).starts_with("frame:") && frames < UINT32_MAX) ++frames;
    at = end + 1;
  }
  // A declared animation is never reported with fewer than two frames, even if no "frame:" line
  // was found, since a lower count would read as a still: 0 and 1 become 2, while 7 stays 7.
  co_return std::optional<std::uint32_t>(std::max<std::uint32_t>(frames, 2));
}

asio::awaitable<Result<std::optional<Discovery>, FfMpegError>> discover_file_inner(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  // `found` outlives the block because the alpha lookup needs only parsed values, while `input`
  // must live through both the ffprobe and the jxlinfo run, which open the file by its path.
  ParsedDiscovery found;
  {
    auto input = co_await write_tmp_input(tmp_dir, std::move(bytes));
    if (!input) co_return Err(tool_error<FfMpegError>(std::move(input).error()));
    // Beside the stream entries, each decoded frame's size: -count_frames decodes every
    // frame anyway, and a stream may change size after its first frame. An MP4's edit list
    // is not followed: the frames it hides are stored all the same (a stream copy keeps
    // every packet), so they are counted, and measured, as the others.
    const std::vector<std::string> args = {
        "-v", "quiet", "-ignore_editlist", "1", "-count_frames", "-show_entries",
        "stream=width,height,nb_read_frames,codec_name,pix_fmt,index,codec_type:stream_tags=alpha_mode:"
        "stream_side_data=rotation:"
        "format=format_name:format_tags=major_brand:frame=stream_index,width,height",
        "-of",
        "default=noprint_wrappers=1:nokey=1", "-print_format", "json", "-format_whitelist",
        kFormatWhitelist, input->path().string()};
    auto output = co_await tool_output("ffprobe", args, timeout);
    if (!output) co_return Err(std::move(output).error());
    auto parsed = parse_ffmpeg_output(output->view());
    if (!parsed) co_return Err(FfMpegError(FfMpegError::Json{DynError(std::move(parsed).error())}));
    found = parse_discovery(std::move(*parsed));
    // This test has to come before the next one: parse_discovery leaves `discovery` empty when it
    // sets the flag, so in the other order such a file would pass as "no video stream" instead of
    // an error.
    if (found.picture_in_video_container) co_return Err(invalid_media<FfMpegError>("ffprobe"));
    if (!found.discovery) co_return std::nullopt;
    if (const auto* image = std::get_if<ImageInput>(&found.discovery->input.value);
        image && image->format == ImageFormat::Jxl) {
      auto frames = co_await jxl_frames(input->path(), timeout);
      if (!frames) co_return Err(std::move(frames).error());
      // Replaces whatever count ffprobe led to, also with none when jxlinfo reports a still.
      found.discovery->frames = *frames;
    }
  }  // the temporary file goes here

  Discovery discovery = std::move(*found.discovery);
  if (auto* video = std::get_if<VideoStreamFormat>(&discovery.input.value)) {
    if (auto* webm = std::get_if<VideoStreamFormat::Webm>(&video->value)) {
      // The container's alpha_mode tag settles the matter without a lookup; the pixel format is
      // asked about only when the tag is not set. With neither, alpha stays false as
      // parse_discovery left it, and AV1 in WebM skips both branches because it holds no
      // AlphaCodec.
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

asio::awaitable<Result<ParsedDiscovery, FfMpegError>> declared_discovery_inner(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  auto input = co_await write_tmp_input(tmp_dir, std::move(bytes));
  if (!input) co_return Err(tool_error<FfMpegError>(std::move(input).error()));
  const std::vector<std::string> args = {
      "-v", "quiet", "-show_entries",
      "stream=width,height,codec_name,codec_type,index,nb_frames,duration,avg_frame_rate:"
      "format=format_name,duration:format_tags=major_brand",
      "-print_format", "json", "-format_whitelist", kFormatWhitelist, input->path().string()};
  auto output = co_await tool_output("ffprobe", args, timeout);
  if (!output) co_return Err(std::move(output).error());
  auto parsed = parse_ffmpeg_output(output->view());
  if (!parsed) co_return Err(FfMpegError(FfMpegError::Json{DynError(std::move(parsed).error())}));
  // This run does not ask ffprobe to count frames, so the count is filled in from declared values
  // before parse_discovery, which uses it to classify WebP and AV1 and to set the frame count. A
  // stream of 12.5 s at 30/1 without nb_frames gets 375.
  for (auto& stream : parsed->streams) {
    if (auto* video = std::get_if<FfMpegVideoStream>(&stream)) {
      if (auto n = declared_frame_count(video->declared, parsed->duration))
        video->nb_read_frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
    }
  }
  co_return parse_discovery(std::move(*parsed));
}

}  // namespace

asio::awaitable<Result<ParsedDiscovery, FfMpegError>> declared_discovery(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  // The span reads through `tmp_dir`, so it must be built before the pointer is moved into the
  // inner coroutine, and the pointer must not be null.
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "declared_discovery",
                       {"tmp_dir", tmp_dir->log_form()}, {"timeout", timeout});
  return trace::instrument(span,
                           declared_discovery_inner(std::move(tmp_dir), timeout, std::move(bytes)));
}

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
  // Read failures are wrapped as Read directly here, without the tool_read_error mapping that
  // tool_output applies.
  if (!read) co_return Err(FfMpegError(FfMpegError::Read{std::move(read).error()}));
  auto set = parse_pixel_formats(read->view());
  if (!set) co_return Err(FfMpegError(FfMpegError::Json{DynError(std::move(set).error())}));
  co_return std::move(*set);
}

asio::awaitable<Result<bool, FfMpegError>> pixel_format_has_alpha(std::string name,
                                                                  std::uint64_t timeout) {
  // A stored set answers without starting a process. A failed query stores nothing, so the next
  // call asks ffprobe again.
  if (auto known = alpha_pixel_formats()) co_return known->contains(name);
  auto fresh = co_await query_alpha_pixel_formats(timeout);
  if (!fresh) co_return Err(std::move(fresh).error());
  // The answer is taken before the set is moved into the shared pointer. Calls that miss at the
  // same time each run their own query and answer from their own result; the store keeps the first
  // set it gets.
  const bool answer = fresh->contains(name);
  store_alpha_pixel_formats(std::make_shared<const PixelFormatSet>(std::move(*fresh)));
  co_return answer;
}

}  // namespace vex::discover::ffmpeg
