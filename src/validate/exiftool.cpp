/*
 * Strips metadata with ExifTool by two routes: one pipes the bytes through a child process of its
 * own, the other passes files to a kept session. On the second route an empty optional means no
 * command was sent, while a filled one holds the cleaned bytes or a final error. Both take the
 * buffer over, so a caller that may fall back has to keep the bytes itself.
 */
#include "validate/exiftool.h"

#include <optional>
#include <utility>

#include "discover/exiftool.h"
#include "discover/exiftool_session.h"
#include "discover/tmp_input.h"
#include "file/file.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "validate/read.h"

namespace vex::validate {

std::vector<std::string> clear_metadata_args(bool jxl) {
  std::vector<std::string> args;
  if (jxl) args.emplace_back("-m");
  args.insert(args.end(), {"-all=", "-", "-out", "-"});
  return args;
}

Result<process::ProcessRead, ExifError> clear_metadata_bytes_read(Bytes buffer,
                                                                  std::uint64_t timeout,
                                                                  bool jxl) {
  auto span = VEX_SPAN(trace::Level::Trace, "vexilo::validate::exiftool",
                       "clear_metadata_bytes_read", {"timeout", timeout});
  // Held until return, so the span covers starting the child but not the caller's later reading.
  auto entered = span.enter();
  const std::vector<std::string> args = clear_metadata_args(jxl);
  auto child = process::ChildProcess::run("exiftool", args, {}, timeout);
  if (!child) return Err(discover::exiftool::from_process_error(std::move(child).error()));
  return std::move(*child).bytes_read(std::move(buffer));
}

namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<Result<Bytes, ExifError>>> clear_metadata_kept_inner(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, std::uint64_t timeout, bool jxl) {
  using Answer = std::optional<Result<Bytes, ExifError>>;
  auto input = co_await discover::write_tmp_input(tmp_dir, std::move(buffer));
  if (!input) co_return Answer();
  // Lives to the end of the coroutine, past the read below. ExifTool's -o refuses to overwrite, so
  // nothing may exist at this path when the command runs.
  const TmpFile output = tmp_dir->tmp_file();
  // Both paths become session arguments, so both are checked before anything is sent.
  if (!discover::exiftool::passes_as_line(input->path().string()) ||
      !discover::exiftool::passes_as_line(output.path().string()))
    co_return Answer();
  std::vector<std::string> args;
  if (jxl) args.emplace_back("-m");
  args.insert(args.end(), {"-all=", input->path().string(), "-o", output.path().string()});
  // Only success matters here: the cleaned bytes are in the output file.
  auto ran = co_await discover::exiftool::kept_output(std::move(args), timeout);
  if (!ran) co_return Answer(Err(std::move(ran).error()));
  auto bytes = co_await read_whole_file(output.path());
  if (!bytes) co_return Answer(Err(ExifError(ExifError::Read{std::move(bytes).error()})));
  co_return Answer(std::move(*bytes));
}

}  // namespace

asio::awaitable<std::optional<Result<Bytes, ExifError>>> clear_metadata_kept(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, std::uint64_t timeout, bool jxl) {
  auto span = VEX_SPAN(trace::Level::Trace, "vexilo::validate::exiftool", "clear_metadata_kept",
                       {"timeout", timeout});
  // An asio awaitable starts only when awaited, after this function has returned, so the span
  // travels with it instead of being entered here.
  return trace::instrument(span, clear_metadata_kept_inner(std::move(tmp_dir), std::move(buffer),
                                                           timeout, jxl));
}

}  // namespace vex::validate
