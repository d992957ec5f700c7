/*
 * Supplies the two pieces a conversion of a stored file needs: a writer that fills the temporary
 * input file and, for animation stills, the command line. The conversion core decides when each
 * runs, calling the argument builder with the input path.
 */
#include "generate/magick/magick.h"

#include <utility>

namespace vex::generate {

namespace asio = boost::asio;

magick::InputWriter stream_writer(store::IoStream stream) {
  // Copies of the writer share one stream, and the first call moves it out, so a writer serves a
  // single run.
  auto shared = std::make_shared<store::IoStream>(std::move(stream));
  return [shared](File file) -> asio::awaitable<Result<File, MagickError>> {
    auto written = co_await file.write_from_stream<IoError>(std::move(*shared));
    if (!written) co_return Err(MagickError(MagickError::Write{std::move(written).error()}));
    co_return std::move(file);
  };
}

std::vector<std::string> animation_still_args(const std::filesystem::path& input,
                                              ProcessableFormat input_format,
                                              ProcessableFormat format,
                                              std::optional<std::uint8_t> quality) {
  std::vector<std::string> out;
  out.emplace_back("convert");
  out.push_back(magick::input_argument(input_format.magick_format(), input,
                                       input_format.animation_to_still(format)));
  // A still output, as input selection asks for, skips this.
  if (format.is_animation()) out.emplace_back("-coalesce");
  if (quality) {
    out.emplace_back("-quality");
    out.push_back(std::to_string(static_cast<unsigned>(*quality)));
  }
  // The "-" sends the result to standard output; with no file extension there, the prefix names
  // the format.
  out.push_back(std::string(format.magick_format()) + ":-");
  return out;
}

asio::awaitable<Result<magick::ConversionRead, MagickError>> convert_animation_still(
    std::shared_ptr<TmpDir> tmp_dir, ProcessableFormat input_format, ProcessableFormat format,
    std::optional<std::uint8_t> quality, std::uint64_t timeout, magick::InputWriter write_input) {
  // Captured by value, since the core calls the builder later with a path not known here.
  magick::ArgsBuilder make_args = [input_format, format,
                                   quality](const std::filesystem::path& input) {
    return animation_still_args(input, input_format, format, quality);
  };
  co_return co_await magick::convert_with_writer(std::move(tmp_dir), std::move(write_input),
                                                 std::move(make_args), timeout);
}

}  // namespace vex::generate
