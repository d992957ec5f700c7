// What the tests of the media tools share: the magick front of this tree on the search
// path, a count of tool starts by command, a local task set, a private TmpDir that must be
// empty again after each test, and independent readers (ffprobe, identify, exiftool, djxl)
// of the bytes a conversion produced.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "metrics/metrics.h"
#include "support/media/media_fixtures.h"
#include "sync/runtime.h"
#include "tmp_file/tmp_file.h"

namespace vex::tool_test {

class StartCounter final : public metrics::Recorder {
 public:
  void increment_counter(std::string_view name, const metrics::Labels& labels,
                         std::uint64_t n) override {
    if (name != "vexilo.process.start") return;
    std::lock_guard lock(mu_);
    for (const auto& l : labels)
      if (l.key == "command") starts_[l.value] += n;
  }
  void set_gauge(std::string_view, const metrics::Labels&, double) override {}
  void increment_gauge(std::string_view, const metrics::Labels&, double) override {}
  void record_histogram(std::string_view, const metrics::Labels&, double) override {}
  std::map<std::string, std::uint64_t> take() {
    std::lock_guard lock(mu_);
    return std::exchange(starts_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> starts_;
};

// Temporarily replaces PATH (a missing tool).
class ScopedPath {
 public:
  explicit ScopedPath(const char* path) : old_(std::getenv("PATH")) { ::setenv("PATH", path, 1); }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_media::put_magick_front_first();
  }

  void SetUp() override {
    counter_ = std::make_shared<StartCounter>();
    metrics::set_recorder(counter_);
    tmp_dir_ = set_.block_on([]() -> boost::asio::awaitable<std::shared_ptr<TmpDir>> {
      auto dir = co_await TmpDir::init();
      if (!dir) throw std::runtime_error(dir.error().message());
      co_return std::move(*dir);
    }());
  }
  void TearDown() override {
    metrics::set_recorder(nullptr);
    EXPECT_TRUE(wait_tmp_empty()) << "temporary files left behind";
  }

  // Runs the background removals until the TmpDir is empty (or gives up).
  bool wait_tmp_empty() {
    for (int i = 0; i < 500; ++i) {
      set_.run();
      if (std::filesystem::is_empty(tmp_dir_->path())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static Bytes fixture(const std::string& name) {
    return Bytes::copy_from(test_media::Fixtures::get().bytes(name));
  }

  // Writes `bytes` to a file of this test's scratch folder and runs `command` with $F set
  // to it; the command's standard output, trimmed of its last newline.
  std::string inspect(const Bytes& bytes, const std::string& command) {
    auto file = scratch_.path() / ("out-" + std::to_string(++files_));
    {
      std::ofstream out(file, std::ios::binary);
      out.write(bytes.chars(), static_cast<std::streamsize>(bytes.size()));
    }
    auto r = test_media::shell("F=" + test_media::quote(file.string()) + "; " + command);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.out;
  }
  // "codec_type:codec_name:width:height" per stream, one per line.
  std::string probe_streams(const Bytes& bytes) {
    return inspect(bytes, "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height "
                          "-of csv=p=0 \"$F\"");
  }
  std::string probe_format(const Bytes& bytes) {
    return inspect(bytes, "ffprobe -v error -show_entries format=format_name -of csv=p=0 \"$F\"");
  }
  // "FORMAT WxH" per frame, as ImageMagick 6 reads the file.
  std::string identify(const Bytes& bytes) {
    return inspect(bytes, "identify-im6.q16 -format '%m %wx%h\\n' \"$F\"");
  }
  // Every EXIF tag exiftool finds.
  std::string exif_tags(const Bytes& bytes) { return inspect(bytes, "exiftool -s -s -s -EXIF:all \"$F\""); }

  // A media file made with a shell recipe ($OUT is the file) in the scratch folder.
  Bytes make(const std::string& recipe) {
    auto file = scratch_.path() / ("made-" + std::to_string(++files_));
    auto r = test_media::shell("OUT=" + test_media::quote(file.string()) + "; " + recipe + " 2>&1");
    if (r.status != 0) throw std::runtime_error("recipe failed: " + r.out);
    return Bytes::copy_from(test_media::read_file(file));
  }

  rt::LocalSet set_;
  std::shared_ptr<StartCounter> counter_;
  std::shared_ptr<TmpDir> tmp_dir_;
  test_media::TempFolder scratch_{"vexilo-tool-test"};
  int files_ = 0;
};

}  // namespace vex::tool_test
