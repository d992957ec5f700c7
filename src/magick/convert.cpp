/*
 * Runs one magick process per conversion over a temporary input file. The operation pipeline
 * captures its arguments in a builder and hands it to the core with a writer; the core calls the
 * writer first and the builder second, once the input is written and closed. The call returns when
 * the process has started, not when it has finished.
 */
#include "magick/convert.h"

#include <utility>

#include "discover/tmp_input.h"

namespace vex::magick {

namespace asio = boost::asio;

asio::awaitable<Result<ConversionRead, MagickError>> convert_with_writer(
    std::shared_ptr<TmpDir> tmp_dir, InputWriter writer, ArgsBuilder make_args,
    std::uint64_t timeout) {
  auto folder = co_await tmp_dir->tmp_folder();
  if (!folder)
    co_return Err(MagickError(MagickError::CreateTemporaryDirectory{std::move(folder).error()}));
  TmpFile input = tmp_dir->tmp_file();
  if (auto dirs = co_await discover::create_parent_dirs(input.path()); !dirs)
    co_return Err(MagickError(MagickError::CreateDir{std::move(dirs).error()}));
  auto created = co_await discover::create_tmp_file(std::move(input));
  if (!created) co_return Err(MagickError(MagickError::CreateFile{std::move(created).error()}));
  input = std::move(created->first);
  // The writer's captures live in the function object, so it is released only after its coroutine
  // has finished.
  auto filled = co_await writer(std::move(created->second));
  writer = nullptr;  // whatever the writer holds (an unread input) goes now
  if (!filled) co_return Err(std::move(filled).error());
  (void)co_await std::move(*filled).close();

  auto child = [&] {
    const std::vector<std::string> args = make_args(input.path());
    const std::vector<process::EnvVar> envs = {{"MAGICK_TEMPORARY_PATH", folder->path().string()}};
    return process::ChildProcess::run("magick", args, envs, timeout);
  }();
  if (!child) co_return Err(MagickError::from_process_error(std::move(child).error()));
  // The reader takes over the input and the scratch folder; left in this frame, they would be
  // dropped while magick may still be using them.
  co_return ConversionRead(std::move(*child).read(), std::move(input), std::move(*folder));
}

InputWriter bytes_writer(Bytes bytes) {
  return [bytes = std::move(bytes)](File file) mutable -> asio::awaitable<Result<File, MagickError>> {
    // The exchange gives up the bytes on the first call, so a writer serves one run: a second
    // would write an empty input.
    auto written = co_await file.write_from_bytes(std::exchange(bytes, Bytes()));
    if (!written) co_return Err(MagickError(MagickError::Write{std::move(written).error()}));
    co_return std::move(file);
  };
}

std::string input_argument(std::string_view magick_format, const std::filesystem::path& path,
                           bool first_frame) {
  // The prefix names the decoder, so ImageMagick need not guess it: GIF and /tmp/a give
  // GIF:/tmp/a, or GIF:/tmp/a[0] for the first frame.
  std::string arg(magick_format);
  arg += ':';
  arg += path.native();
  if (first_frame) arg += "[0]";
  return arg;
}

std::vector<std::string> process_image_args(const std::filesystem::path& input,
                                            std::span<const std::string> args,
                                            ProcessableFormat input_format,
                                            ProcessableFormat format,
                                            std::optional<std::uint8_t> quality) {
  std::vector<std::string> out;
  out.reserve(args.size() + 6);
  out.emplace_back("convert");
  out.push_back(input_argument(input_format.magick_format(), input,
                               input_format.animation_to_still(format)));
  // Frames of an animation may hold only the changed area; coalescing must precede the operations
  // so that they work on full frames.
  if (input_format.coalesce()) out.emplace_back("-coalesce");
  out.insert(out.end(), args.begin(), args.end());
  // ImageMagick copies every profile and comment its decoder hands over (libjpeg hands over
  // the segments after a progressive JPEG's first scan as well) into what it writes.
  out.emplace_back("-strip");
  // A quality of 0 is still passed on, since the test is for presence.
  if (quality) {
    out.emplace_back("-quality");
    out.push_back(std::to_string(static_cast<unsigned>(*quality)));
  }
  out.push_back(std::string(format.magick_format()) + ":-");
  return out;
}

asio::awaitable<Result<ConversionRead, MagickError>> process_image_with_writer(
    std::shared_ptr<TmpDir> tmp_dir, std::vector<std::string> args,
    ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout, InputWriter writer) {
  // The builder runs after several suspensions, so it owns its arguments and copies of the formats
  // and quality.
  ArgsBuilder make_args = [args = std::move(args), input_format, format,
                           quality](const std::filesystem::path& input) {
    return process_image_args(input, args, input_format, format, quality);
  };
  co_return co_await convert_with_writer(std::move(tmp_dir), std::move(writer),
                                         std::move(make_args), timeout);
}

}  // namespace vex::magick
