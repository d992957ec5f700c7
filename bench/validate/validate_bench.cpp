// Validation of a 12-megapixel JPEG against the same tool command lines run by hand, run by
// hand: build-*/bench/validate/vex_validate_bench
//   BM_Validate/oriented   ffprobe, exiftool orientation check, magick re-encode (rotation)
//   BM_Validate/plain      ffprobe, exiftool orientation check, exiftool strip
//   BM_ByHand/...          the same command lines from one shell, on a file already on disk
//   BM_KeepPngChunks       the PNG chunk filter on a 12-megapixel PNG (its image data
//                          inflated to find the zlib stream's end)
//   BM_KeepPngChunksAgain  the same filter on what ExifTool wrote of it, given what it kept
//                          before: the image data is compared, not inflated again
//   BM_ExifStripPng        exiftool -all= on the same PNG, the pass the filter follows
//   BM_KeepGifBlocks       the GIF block filter on 40 frames of 1280x720 (every image's LZW
//                          codes walked to find the end code)
//   BM_CountGifFrames      ffprobe counting the same GIF's frames, as discovery does
// Target: each BM_Validate within 1.1x of its BM_ByHand plus 10 ms; BM_KeepPngChunks within
// 0.5x of BM_ExifStripPng, BM_KeepPngChunksAgain within 0.1x of BM_KeepPngChunks;
// BM_KeepGifBlocks within 0.5x of BM_CountGifFrames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "support/media/media_fixtures.h"
#include "sync/runtime.h"
#include "tmp_file/tmp_file.h"
#include "validate/metadata_chunks.h"
#include "validate/validate.h"

namespace {

namespace asio = boost::asio;
using vex::test_media::quote;
using vex::test_media::shell;

struct Media {
  vex::test_media::TempFolder dir{"vexilo-validate-bench"};
  std::filesystem::path plain = dir.path() / "plain.jpg";
  std::filesystem::path oriented = dir.path() / "oriented.jpg";
  std::filesystem::path png = dir.path() / "plain.png";
  std::filesystem::path gif = dir.path() / "long.gif";

  Media() {
    std::string path = VEXILO_MAGICK_DIR;
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    ::setenv("PATH", path.c_str(), 1);
    auto made = shell("convert-im6.q16 -size 4000x3000 plasma:fractal -quality 90 jpg:" +
                      quote(plain.string()) + " && cp " + quote(plain.string()) + " " +
                      quote(oriented.string()) + " && exiftool -q -overwrite_original -n " +
                      "-Orientation=6 -Artist=bench " + quote(oriented.string()) + " && convert-im6.q16 " +
                      quote(plain.string()) + " -strip png:" + quote(png.string()) +
                      " && ffmpeg -nostdin -v error -f lavfi -i testsrc=s=1280x720:r=10 -frames:v 40 " +
                      quote(gif.string()) + " 2>&1");
    if (made.status != 0) throw std::runtime_error("making the JPEG failed: " + made.out);
  }
  const std::filesystem::path& file(bool orient) const { return orient ? oriented : plain; }
};

Media& media() {
  static Media m;
  return m;
}

void BM_Validate(benchmark::State& state) {
  const bool orient = state.range(0) != 0;
  auto bytes = vex::Bytes::from_string(vex::test_media::read_file(media().file(orient)));
  vex::rt::LocalSet set;
  auto tmp_dir = set.block_on([]() -> asio::awaitable<std::shared_ptr<vex::TmpDir>> {
    auto dir = co_await vex::TmpDir::init();
    if (!dir) throw std::runtime_error(dir.error().message());
    co_return std::move(*dir);
  }());
  const vex::config::Media config;
  for (auto _ : state) {
    auto n = set.block_on([&]() -> asio::awaitable<std::size_t> {
      vex::validate::Validations v{config.image, config.animation, config.video};
      auto got = co_await vex::validate::validate_bytes(tmp_dir, bytes, v, 60);
      if (!got) co_return 0;
      auto out = co_await got->read.read_to_end();
      co_return out ? out->size() : 0;
    }());
    if (n == 0) state.SkipWithError("validation failed");
  }
  set.run();
}
BENCHMARK(BM_Validate)->ArgName("oriented")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ByHand(benchmark::State& state) {
  const bool orient = state.range(0) != 0;
  const std::string f = quote(media().file(orient).string());
  std::string cmd =
      "ffprobe -v quiet -count_frames -show_entries "
      "stream=width,height,nb_read_frames,codec_name,pix_fmt:format=format_name -of "
      "default=noprint_wrappers=1:nokey=1 -print_format json " + f + " >/dev/null && "
      "exiftool -n -Orientation - <" + f + " >/dev/null && ";
  cmd += orient ? "MAGICK_TEMPORARY_PATH=/tmp magick convert -strip -auto-orient JPEG:" + f + " JPEG:- >/dev/null"
                : "exiftool -all= - -out - <" + f + " >/dev/null";
  for (auto _ : state) {
    if (shell(cmd).status != 0) state.SkipWithError("a command failed");
  }
}
BENCHMARK(BM_ByHand)->ArgName("oriented")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_KeepPngChunks(benchmark::State& state) {
  const std::string png = vex::test_media::read_file(media().png);
  for (auto _ : state) {
    auto kept = vex::validate::keep_png_image_chunks(vex::Bytes::copy_from(png));
    if (!kept || kept->size() != png.size()) state.SkipWithError("the PNG did not pass whole");
  }
  state.counters["MB"] = static_cast<double>(png.size()) / 1e6;
}
BENCHMARK(BM_KeepPngChunks)->Unit(benchmark::kMillisecond);

void BM_KeepPngChunksAgain(benchmark::State& state) {
  const std::string png = vex::test_media::read_file(media().png);
  const auto kept = vex::validate::keep_png_image_chunks(vex::Bytes::copy_from(png));
  const std::string stripped = shell("exiftool -all= - -out - <" + quote(media().png.string())).out;
  if (!kept) state.SkipWithError("the PNG did not pass");
  for (auto _ : state) {
    auto again = vex::validate::keep_png_image_chunks(vex::Bytes::copy_from(stripped), false, kept->view());
    if (!again || again->size() != kept->size()) state.SkipWithError("the PNG did not pass whole");
  }
}
BENCHMARK(BM_KeepPngChunksAgain)->Unit(benchmark::kMillisecond);

void BM_ExifStripPng(benchmark::State& state) {
  const std::string cmd = "exiftool -all= - -out - <" + quote(media().png.string()) + " >/dev/null";
  for (auto _ : state) {
    if (shell(cmd).status != 0) state.SkipWithError("exiftool failed");
  }
}
BENCHMARK(BM_ExifStripPng)->Unit(benchmark::kMillisecond);

void BM_KeepGifBlocks(benchmark::State& state) {
  const std::string gif = vex::test_media::read_file(media().gif);
  for (auto _ : state) {
    auto kept = vex::validate::keep_gif_image_blocks(vex::Bytes::copy_from(gif));
    // ffmpeg's encoder writes a zero bit after an image's end code, which may take a byte.
    if (!kept || kept->size() + 64 < gif.size()) state.SkipWithError("the GIF lost more than padding");
  }
  state.counters["MB"] = static_cast<double>(gif.size()) / 1e6;
}
BENCHMARK(BM_KeepGifBlocks)->Unit(benchmark::kMillisecond);

void BM_CountGifFrames(benchmark::State& state) {
  const std::string cmd = "ffprobe -v quiet -count_frames -show_entries stream=nb_read_frames " +
                          quote(media().gif.string()) + " >/dev/null";
  for (auto _ : state) {
    if (shell(cmd).status != 0) state.SkipWithError("ffprobe failed");
  }
}
BENCHMARK(BM_CountGifFrames)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
