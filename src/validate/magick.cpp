/*
 * Builds the ImageMagick command line that re-encodes an upload and passes it, with the upload's
 * bytes, to the shared conversion runner. The argument list depends on the path of the input file,
 * so convert_image wraps convert_image_args in a callback that takes the path from the runner. The
 * bytes travel separately, through a writer that owns them.
 */
#include "validate/magick.h"

#include <utility>

namespace vex::validate {

std::vector<std::string> convert_image_args(const std::filesystem::path& input,
                                            std::string_view input_format,
                                            std::string_view output_format, bool coalesce,
                                            std::optional<std::uint8_t> quality,
                                            std::optional<unsigned> jxl_effort) {
  std::vector<std::string> args;
  args.emplace_back("convert");
  if (coalesce) args.emplace_back("-coalesce");
  args.emplace_back("-strip");
  args.emplace_back("-auto-orient");
  args.push_back(magick::input_argument(input_format, input));
  if (quality) {
    args.emplace_back("-quality");
    args.push_back(std::to_string(static_cast<unsigned>(*quality)));
  }
  if (jxl_effort) {
    args.emplace_back("-define");
    args.push_back("jxl:effort=" + std::to_string(*jxl_effort));
  }
  // The picture goes to standard output, where no file extension could tell ImageMagick the
  // format, so the prefix names it.
  args.push_back(std::string(output_format) + ":-");
  return args;
}

boost::asio::awaitable<Result<magick::ConversionRead, MagickError>> convert_image(
    std::shared_ptr<TmpDir> tmp_dir, std::string_view input_format,
    std::string_view output_format, bool coalesce, std::optional<std::uint8_t> quality,
    std::uint64_t timeout, Bytes buffer, std::optional<unsigned> jxl_effort) {
  // The callback holds its own copies of the format names, so once built it no longer depends on
  // the caller's views. The coroutine body starts only when awaited, and the views must still be
  // valid then.
  magick::ArgsBuilder make_args = [in = std::string(input_format),
                                   out = std::string(output_format), coalesce, quality,
                                   jxl_effort](const std::filesystem::path& input) {
    return convert_image_args(input, in, out, coalesce, quality, jxl_effort);
  };
  co_return co_await magick::convert_with_writer(std::move(tmp_dir),
                                                 magick::bytes_writer(std::move(buffer)),
                                                 std::move(make_args), timeout);
}

}  // namespace vex::validate
