/*
 * Runs ImageMagick as a child process on bytes held in memory and turns what it prints into a
 * Discovery or a frame count. Each public function opens a trace span and hands over to an inner
 * coroutine, which awaits ping() for the raw output and reads it with the functions of
 * magick_output.h. A failed step comes back as a MagickError, and so does empty output.
 */
#include "discover/magick.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "discover/magick_output.h"
#include "core/utf8.h"
#include "discover/tmp_input.h"
#include "discover/tool_exit.h"
#include "process/child_process.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::discover::magick {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vexilo::discover::magick";

// What both operations share: a scratch folder for ImageMagick, the bytes in a temporary
// file, and `magick convert -ping FILE OUTPUT`; the file is gone once the output is read.
struct PingOutput {
  // Handed on with the output, so the folder lives until the caller drops the PingOutput, past the
  // end of the child's run.
  TmpFolder folder;
  Bytes output;
};

asio::awaitable<Result<PingOutput, MagickError>> ping(std::shared_ptr<TmpDir> tmp_dir,
                                                      std::uint64_t timeout, Bytes bytes,
                                                      const char* output_format) {
  auto folder = co_await tmp_dir->tmp_folder();
  if (!folder) co_return Err(MagickError(MagickError::CreateTemporaryDirectory{std::move(folder).error()}));
  // `input` owns the file and has to stay in scope until read_to_end() is through, since the child
  // opens it by path.
  auto input = co_await write_tmp_input(tmp_dir, std::move(bytes));
  if (!input) co_return Err(tool_error<MagickError>(std::move(input).error()));

  const std::vector<std::string> args = {"convert", "-ping", input->path().string(), output_format};
  // Sends ImageMagick's own temporary files to the folder made above, which therefore has to exist
  // before the child starts.
  const std::vector<process::EnvVar> envs = {{"MAGICK_TEMPORARY_PATH", folder->path().string()}};
  auto child = process::ChildProcess::run("magick", args, envs, timeout);
  if (!child) co_return Err(MagickError::from_process_error(std::move(child).error()));
  auto read = co_await std::move(*child).read().read_to_end();
  if (!read) co_return Err(tool_read_error<MagickError>("magick", std::move(read).error()));
  co_return PingOutput{std::move(*folder), std::move(*read)};
}

asio::awaitable<Result<Discovery, MagickError>> discover_file_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                                    std::uint64_t timeout,
                                                                    Bytes bytes) {
  auto out = co_await ping(std::move(tmp_dir), timeout, std::move(bytes), "JSON:");
  if (!out) co_return Err(std::move(out).error());
  // Checked before parsing, so that no output at all is reported as Empty and not as a JSON error.
  if (out->output.empty()) co_return Err(MagickError(MagickError::Empty{}));
  auto frames = parse_magick_output(out->output.view());
  if (!frames) co_return Err(MagickError(MagickError::Json{DynError(std::move(frames).error())}));
  // Output that parses can still be refused here: an empty list, mixed formats or a format that is
  // not supported.
  auto discovery = discovery_from_frames(*frames);
  if (!discovery) co_return Err(MagickError(MagickError::Discover{std::move(discovery).error()}));
  co_return std::move(*discovery);
}

asio::awaitable<Result<std::uint32_t, MagickError>> count_avif_frames_inner(
    std::shared_ptr<TmpDir> tmp_dir, std::uint64_t timeout, Bytes bytes) {
  // Declared outside the block, so that the count outlives the output and the folder.
  std::uint64_t lines = 0;
  {
    auto out = co_await ping(std::move(tmp_dir), timeout, std::move(bytes), "INFO:");
    if (!out) co_return Err(std::move(out).error());
    if (!utf8::is_valid(out->output.view()))
      co_return Err(MagickError(MagickError::Read{
          IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")}));
    lines = count_lines(out->output.view());
  }  // the folder goes here
  // Zero lines means empty output, as count_lines gives at least 1 for any other text.
  if (lines == 0) co_return Err(MagickError(MagickError::Empty{}));
  // Clamped before the cast, which would turn 4294967296 lines into 0 and break the promise of at
  // least 1.
  co_return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(lines, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

asio::awaitable<Result<Discovery, MagickError>> discover_file(std::shared_ptr<TmpDir> tmp_dir,
                                                              std::uint64_t timeout, Bytes bytes) {
  // `tmp_dir` is still needed here for log_form(), so it is moved into the inner coroutine only in
  // the next statement.
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "discover_file",
                       {"tmp_dir", tmp_dir->log_form()}, {"timeout", timeout});
  return trace::instrument(span, discover_file_inner(std::move(tmp_dir), timeout, std::move(bytes)));
}

asio::awaitable<Result<std::uint32_t, MagickError>> count_avif_frames(std::shared_ptr<TmpDir> tmp_dir,
                                                                      std::uint64_t timeout,
                                                                      Bytes bytes) {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "count_avif_frames",
                       {"tmp_dir", tmp_dir->log_form()}, {"timeout", timeout});
  return trace::instrument(span,
                           count_avif_frames_inner(std::move(tmp_dir), timeout, std::move(bytes)));
}

}  // namespace vex::discover::magick
