/*
 * Makes a still image from a video by running ffmpeg between two temporary files. thumbnail_paths
 * comes first and prepares both paths, copy_input then fills the input file, and run_thumbnail
 * starts ffmpeg and returns a stream over its output. A WebM input bound for a format other than
 * JPEG is probed with ffprobe beforehand, because the answer decides which decoder ffmpeg is told
 * to use. A failing step ends its function with an FfMpegError, and the TmpFile values held there
 * are dropped with it.
 */
#include "generate/ffmpeg/thumbnail.h"

#include <utility>

#include "discover/tmp_input.h"
#include "file/file.h"
#include "process/child_process.h"

namespace vex::generate::ffmpeg {

namespace asio = boost::asio;

std::vector<std::string> thumbnail_args(const std::filesystem::path& input,
                                        const std::filesystem::path& output, ThumbnailFormat format,
                                        std::string_view decoder) {
  std::vector<std::string> args = {"-hide_banner", "-v", "warning"};
  // ffmpeg applies options to the next file named, so -c:v must come before -i to select a
  // decoder. An empty name leaves the choice to ffmpeg.
  if (!decoder.empty()) {
    args.emplace_back("-c:v");
    args.emplace_back(decoder);
  }
  for (std::string a : {std::string("-i"), input.native(), std::string("-frames:v"), std::string("1"),
                        std::string("-codec"), std::string(format.as_ffmpeg_codec()), std::string("-f"),
                        std::string(format.as_ffmpeg_format()), output.native()})
    args.push_back(std::move(a));
  return args;
}

std::string_view alpha_decoder(std::string_view probed) {
  // ffprobe ends its output with a newline, so "vp9,1\n" has to become "vp9,1" for the exact
  // matches below. A bare "vp9", without the alpha tag, matches neither and gives an empty view.
  while (!probed.empty() && (probed.back() == '\n' || probed.back() == '\r' || probed.back() == ' '))
    probed.remove_suffix(1);
  if (probed == "vp8,1") return "libvpx";
  if (probed == "vp9,1") return "libvpx-vp9";
  return {};
}

namespace {

// ffprobe's "codec_name[,alpha_mode]" of the first video stream of the WebM file `input`.
asio::awaitable<Result<std::string, FfMpegError>> probe_alpha(const std::filesystem::path& input,
                                                              std::uint64_t timeout) {
  // p=0 drops the section name from the CSV line, leaving the bare "vp8,1" form that alpha_decoder
  // compares.
  const std::vector<std::string> args = {
      "-v", "error", "-format_whitelist", "matroska,webm", "-select_streams", "v:0",
      "-show_entries", "stream=codec_name:stream_tags=alpha_mode", "-of", "csv=p=0",
      input.native()};
  auto child = process::ChildProcess::run("ffprobe", args, {}, timeout);
  if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
  auto read = co_await std::move(*child).read().read_to_end();
  if (!read) co_return Err(FfMpegError(FfMpegError::Read{std::move(read).error()}));
  co_return read->to_string();
}

// JPEG has no alpha channel, so probing for one would only cost an extra process.
bool holds_alpha(ThumbnailFormat format) { return format != ThumbnailFormat::Jpeg; }

}  // namespace

asio::awaitable<Result<std::pair<TmpFile, TmpFile>, FfMpegError>> thumbnail_paths(
    const TmpDir& tmp_dir, VideoFormat input_format, ThumbnailFormat format) {
  TmpFile input = tmp_dir.tmp_file(input_format.file_extension());
  if (auto dirs = co_await discover::create_parent_dirs(input.path()); !dirs)
    co_return Err(FfMpegError(FfMpegError::CreateDir{std::move(dirs).error()}));
  TmpFile output = tmp_dir.tmp_file(format.file_extension());
  if (auto dirs = co_await discover::create_parent_dirs(output.path()); !dirs)
    co_return Err(FfMpegError(FfMpegError::CreateDir{std::move(dirs).error()}));
  co_return std::make_pair(std::move(input), std::move(output));
}

asio::awaitable<Result<void, FfMpegError>> copy_input(File file, store::IoStream stream) {
  auto written = co_await file.write_from_stream<IoError>(std::move(stream));
  if (!written) co_return Err(FfMpegError(FfMpegError::Write{std::move(written).error()}));
  // Every byte is in the file once the writes report success; nothing is left to flush.
  (void)co_await std::move(file).close();
  co_return Result<void, FfMpegError>();
}

// The same timeout goes to ffprobe and ffmpeg separately, so a probed run is not bounded by one
// shared limit.
asio::awaitable<Result<ThumbnailRead, FfMpegError>> run_thumbnail(TmpFile input, TmpFile output,
                                                                  VideoFormat input_format,
                                                                  ThumbnailFormat format,
                                                                  std::uint64_t timeout) {
  std::string_view decoder;
  if (input_format == VideoFormat::Webm && holds_alpha(format)) {
    auto probed = co_await probe_alpha(input.path(), timeout);
    if (!probed) co_return Err(std::move(probed).error());
    // The view refers to a string literal, not to the probed text, so it stays valid after this
    // block.
    decoder = alpha_decoder(*probed);
  }
  const auto args = thumbnail_args(input.path(), output.path(), format, decoder);
  auto child = process::ChildProcess::run("ffmpeg", args, {}, timeout);
  if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
  auto waited = co_await std::move(*child).wait();
  if (!waited) co_return Err(FfMpegError::from_process_error(std::move(waited).error()));
  {
    TmpFile done = std::move(input);  // its removal starts before the output is touched
  }
  auto opened = co_await File::open(output.path());
  if (!opened) co_return Err(FfMpegError(FfMpegError::OpenFile{std::move(opened).error()}));
  auto stream = co_await std::move(*opened).read_to_stream(std::nullopt, std::nullopt);
  if (!stream) co_return Err(FfMpegError(FfMpegError::ReadFile{std::move(stream).error()}));
  // The output's TmpFile travels with the stream, because dropping it here would remove the file
  // before it is read.
  co_return ThumbnailRead(std::move(*stream), std::move(output));
}

}  // namespace vex::generate::ffmpeg
