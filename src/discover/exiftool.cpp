/*
 * Answers whether a still image has an orientation tag and stores that in its Discovery.
 * check_reorient passes anything but an ImageInput straight back; for an image it awaits
 * needs_reorienting, which writes the bytes to a temporary file and sends a command naming that
 * file through kept_output. Where there is no usable file, own_run feeds the bytes to a new
 * exiftool process instead. On both routes a successful run with no output means no tag.
 */
#include "discover/exiftool.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "discover/exiftool_session.h"
#include "discover/tmp_input.h"
#include "discover/tool_exit.h"
#include "process/child_process.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::discover::exiftool {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vexilo::discover::exiftool";

asio::awaitable<Result<bool, ExifError>> own_run(Bytes bytes, std::uint64_t timeout) {
  auto child = process::ChildProcess::run("exiftool", {"-n", "-Orientation", "-"}, {}, timeout);
  if (!child) co_return Err(from_process_error(std::move(child).error()));
  auto text = co_await std::move(*child).bytes_read(std::move(bytes)).read_to_string();
  if (!text) co_return Err(tool_read_error<ExifError>("exiftool", std::move(text).error()));
  co_return !text->empty();
}

asio::awaitable<Result<bool, ExifError>> needs_reorienting_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                                 Bytes bytes,
                                                                 std::uint64_t timeout) {
  std::optional<TmpFile> input;
  // A failed write is not an error here: `input` stays empty and the run on standard input takes
  // over.
  if (auto written = co_await write_tmp_input(std::move(tmp_dir), bytes)) input = std::move(*written);
  // Arguments reach the kept tool one per line, so a path with a line break, or a relative one
  // such as tmp/a, cannot be sent and takes the other route.
  if (!input || !passes_as_line(input->path().string())) co_return co_await own_run(std::move(bytes), timeout);
  // The tool reads the file from here on, so this hold on the upload is let go before the wait.
  bytes = Bytes();
  std::vector<std::string> args = {"-n", "-Orientation", input->path().string()};
  auto out = co_await kept_output(std::move(args), timeout);
  if (!out) co_return Err(std::move(out).error());
  // kept_output hands back raw bytes, so output that is not UTF-8 becomes a read error here and is
  // not counted as a tag.
  if (!utf8::is_valid(out->view()))
    co_return Err(ExifError(ExifError::Read{
        IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")}));
  co_return !out->empty();
}

asio::awaitable<Result<Discovery, ExifError>> check_reorient_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                                   Discovery discovery,
                                                                   std::uint64_t timeout,
                                                                   Bytes bytes) {
  // Points into `discovery`, which the coroutine keeps in its own frame, so it is still valid
  // after the wait below.
  auto* image = std::get_if<ImageInput>(&discovery.input.value);
  if (image == nullptr) co_return discovery;
  auto answer = co_await needs_reorienting(std::move(tmp_dir), std::move(bytes), timeout);
  if (!answer) co_return Err(std::move(answer).error());
  image->needs_reorient = *answer;
  co_return discovery;
}
}  // namespace

ExifError from_process_error(ProcessError e) {
  if (e.is<ProcessError::Status>()) return ExifError(ExifError::CommandFailed{std::move(e)});
  return ExifError(ExifError::Process{std::move(e)});
}

asio::awaitable<Result<bool, ExifError>> needs_reorienting(std::shared_ptr<TmpDir> tmp_dir,
                                                           Bytes bytes, std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "needs_reorienting", {"timeout", timeout});
  return trace::instrument(span,
                           needs_reorienting_inner(std::move(tmp_dir), std::move(bytes), timeout));
}

asio::awaitable<Result<Discovery, ExifError>> check_reorient(std::shared_ptr<TmpDir> tmp_dir,
                                                             Discovery discovery,
                                                             std::uint64_t timeout, Bytes bytes) {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "check_reorient");
  return trace::instrument(span, check_reorient_inner(std::move(tmp_dir), std::move(discovery),
                                                      timeout, std::move(bytes)));
}

}  // namespace vex::discover::exiftool
