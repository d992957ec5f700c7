// Discovery over real files made by independent encoders at test time, through the real
// tools (ffprobe, the magick front, exiftool).
#include "discover/discover.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discover/details.h"
#include "discover/exiftool.h"
#include "discover/magick.h"
#include "metrics/metrics.h"
#include "process/child_process.h"
#include "support/media/media_fixtures.h"
#include "support/media/tool_test_env.h"
#include "sync/runtime.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover {
namespace {

namespace asio = boost::asio;
using test_media::Fixtures;

// The shared media-tool fixture: this tree's magick front on the search path, tool starts
// counted by command, a private TmpDir that must be empty again after each test.
class DiscoverTest : public tool_test::ToolTest {
 protected:
  Result<Discovery, Error> discover(const std::string& fixture) {
    return set_.block_on(discover_bytes(tmp_dir_, 30, this->fixture(fixture)));
  }
};

InputFile image(ImageFormat f, bool reorient = false) { return InputFile(ImageInput{f, reorient}); }
InputFile mp4(Mp4VideoCodec v, std::optional<Mp4AudioCodec> a) {
  return InputFile(VideoStreamFormat(VideoStreamFormat::Mp4{v, a}));
}
InputFile webm(WebmVideoCodec v, std::optional<WebmAudioCodec> a) {
  return InputFile(VideoStreamFormat(VideoStreamFormat::Webm{v, a}));
}

TEST_F(DiscoverTest, IdentifiesRealFiles) {
  struct Case {
    std::string fixture;
    Discovery expected;
    std::map<std::string, std::uint64_t> tools;  // runs per tool
  };
  const WebmVideoCodec vp8_alpha{AlphaCodec{true, WebmAlphaCodec::Vp8}};
  const WebmVideoCodec vp9{AlphaCodec{false, WebmAlphaCodec::Vp9}};
  const std::map<std::string, std::uint64_t> still = {{"ffprobe", 1}, {"exiftool", 1}};
  const std::map<std::string, std::uint64_t> probe_only = {{"ffprobe", 1}};
  const std::map<std::string, std::uint64_t> all_three = {{"ffprobe", 1}, {"magick", 1}, {"exiftool", 1}};
  // A JPEG XL's animation header is read by jxlinfo: ffprobe decodes only the first frame.
  const std::map<std::string, std::uint64_t> jxl = {{"ffprobe", 1}, {"jxlinfo", 1}, {"exiftool", 1}};
  const std::vector<Case> cases = {
      {"png", {image(ImageFormat::Png), 64, 48, {}}, still},
      {"jpeg", {image(ImageFormat::Jpeg), 70, 46, {}}, still},
      {"jpeg-orient6", {image(ImageFormat::Jpeg, true), 70, 46, {}}, still},
      {"jpeg-orient1", {image(ImageFormat::Jpeg, true), 70, 46, {}}, still},
      {"gif-1", {InputFile(AnimationFormat::Gif), 30, 20, {}}, probe_only},
      {"gif-3", {InputFile(AnimationFormat::Gif), 32, 24, 3u}, probe_only},
      // A WebP's frames are counted from its chunks: ImageMagick would decode every one.
      {"webp-still", {image(ImageFormat::Webp), 40, 30, {}}, still},
      {"webp-anim", {InputFile(AnimationFormat::Webp), 40, 30, 3u}, probe_only},
      {"webp-anim-im", {InputFile(AnimationFormat::Webp), 32, 32, 3u}, probe_only},
      {"apng", {InputFile(AnimationFormat::Apng), 32, 32, 3u}, probe_only},
      {"avif", {image(ImageFormat::Avif), 70, 46, {}}, all_three},
      {"jxl", {image(ImageFormat::Jxl), 70, 46, {}}, jxl},
      {"mp4-h264-aac", {mp4(Mp4VideoCodec::H264, Mp4AudioCodec::Aac), 64, 48, 10u}, probe_only},
      {"webm-vp9-opus", {webm(vp9, WebmAudioCodec::Opus), 64, 48, 10u}, {}},
      // FFmpeg's VP8 decoder reports yuv420p for alpha WebM; the alpha_mode tag tells.
      {"webm-vp8-alpha", {webm(vp8_alpha, std::nullopt), 64, 48, 10u}, probe_only},
      {"mp4-av1", {mp4(Mp4VideoCodec::Av1, std::nullopt), 64, 48, 10u}, probe_only},
      {"mp4-hevc", {mp4(Mp4VideoCodec::H265, std::nullopt), 64, 48, 10u}, probe_only},
  };
  // exiftool answers from a kept tool: the runs it gets are not process starts, and one
  // start at most serves the whole table.
  std::uint64_t exiftool_starts = 0;
  auto without_exiftool = [](std::map<std::string, std::uint64_t> tools) {
    tools.erase("exiftool");
    return tools;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    counter_->take();
    auto got = discover(c.fixture);
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(*got, c.expected);
    if (!c.tools.empty()) {
      auto started = counter_->take();
      exiftool_starts += started["exiftool"];
      EXPECT_EQ(without_exiftool(started), without_exiftool(c.tools));
    }
  }
  EXPECT_LE(exiftool_starts, 1u);
}

TEST_F(DiscoverTest, KeptExiftoolAnswersLikeItsOwnRun) {
  // The same answers as a run of its own on standard input, from one kept tool.
  counter_->take();
  for (int round = 0; round < 2; ++round) {
    for (const auto& [fixture, tagged] : std::vector<std::pair<std::string, bool>>{
             {"jpeg", false}, {"jpeg-orient6", true}, {"jpeg-orient1", true}, {"png", false}}) {
      SCOPED_TRACE(fixture);
      auto got = set_.block_on(exiftool::needs_reorienting(tmp_dir_, this->fixture(fixture), 30));
      ASSERT_TRUE(got) << got.error().log_form();
      EXPECT_EQ(*got, tagged);
    }
  }
  EXPECT_LE(counter_->take()["exiftool"], 1u);
}

TEST_F(DiscoverTest, KeptExiftoolThatDiesOrHangsIsReplaced) {
  test_media::TempFolder tools("vexilo-kept-exiftool");
  const auto script = tools.path() / "exiftool";
  const std::string path = tools.path().string() + ":" + std::getenv("PATH");
  struct Case {
    const char* name;
    const char* body;
    std::uint64_t timeout;
  };
  for (const Case& c : {Case{"dies", "read -r line\nexit 3\n", 30},
                        Case{"hangs", "exec sleep 60\n", 1}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(script);
    std::ofstream(script) << "#!/bin/sh\n" << c.body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    tool_test::ScopedPath stand_in(path.c_str());
    counter_->take();
    for (int call = 0; call < 2; ++call) {
      const auto start = std::chrono::steady_clock::now();
      auto got = set_.block_on(exiftool::needs_reorienting(tmp_dir_, fixture("png"), c.timeout));
      ASSERT_FALSE(got);
      if (c.timeout == 1) {
        const auto* read = got.error().get_if<ExifError::Read>();
        ASSERT_NE(read, nullptr) << got.error().log_form();
        EXPECT_EQ(read->error.kind(), IoErrorKind::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      } else {
        // A tool that exits unsuccessfully could not read the file: the client's invalid media.
        const auto* failed = got.error().get_if<ExifError::CommandFailed>();
        ASSERT_NE(failed, nullptr) << got.error().log_form();
        EXPECT_EQ(Error(got.error()).status_code(), 400u);
      }
    }
    // Each call met a fresh tool: the failed one was not kept.
    EXPECT_EQ(counter_->take()["exiftool"], 2u);
  }
  // The tools the search path names again answer as before.
  auto real = set_.block_on(exiftool::needs_reorienting(tmp_dir_, fixture("jpeg-orient6"), 30));
  ASSERT_TRUE(real) << real.error().log_form();
  EXPECT_TRUE(*real);
}

TEST_F(DiscoverTest, RefusesWhatIsNotMedia) {
  // ffprobe refuses a text file: no ImageMagick attempt, and the client's file is answered
  // as an invalid media file (400 "command-failure"), not as a failure of the service.
  counter_->take();
  auto text = discover("text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().error_code(), "command-failure");
  EXPECT_EQ(text.error().status_code(), 400u);
  EXPECT_EQ(text.error().root_cause().message(), "Invalid media file provided");
  EXPECT_EQ(counter_->take(), (std::map<std::string, std::uint64_t>{{"ffprobe", 1}}));

  // An SVG never reaches a decoder: ffprobe's demuxer list and the ImageMagick policy both
  // refuse it. ImageMagick still names the type.
  auto svg = discover("svg");
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().error_code(), "command-failure");
  EXPECT_EQ(svg.error().status_code(), 400u);
  auto bytes = Bytes::copy_from(Fixtures::get().bytes("svg"));
  auto described = set_.block_on(magick::discover_file(tmp_dir_, 30, bytes));
  ASSERT_FALSE(described);
  const auto* d = described.error().get_if<MagickError::Discover>();
  ASSERT_NE(d, nullptr) << described.error().log_form();
  EXPECT_EQ(d->error.message(), "Input file type SVG is unsupported");
  EXPECT_EQ(Error(described.error()).error_code(), "command-error");
}

TEST_F(DiscoverTest, PhoneVideoWithATimecodeTrackAndAvifSequences) {
  // Phones write a timecode data stream beside the video; it is no reason to refuse the file.
  auto phone = make("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 "
                    "-pix_fmt yuv420p -timecode 01:00:00:00 -f mp4 $OUT");
  ASSERT_NE(probe_streams(phone).find("data"), std::string::npos) << probe_streams(phone);
  auto got = set_.block_on(discover_bytes(tmp_dir_, 30, phone));
  ASSERT_TRUE(got) << got.error().debug_text();
  EXPECT_EQ(*got, (Discovery{mp4(Mp4VideoCodec::H264, std::nullopt), 64, 48, 10u}));

  // An AVIF image sequence (what the service writes for animated AVIF) is an animation.
  auto sequence = make("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x24:rate=10 -t 0.5 -c:v libaom-av1 "
                       "-cpu-used 8 -crf 40 -f avif $OUT");
  auto anim = set_.block_on(discover_bytes(tmp_dir_, 30, sequence));
  ASSERT_TRUE(anim) << anim.error().debug_text();
  EXPECT_EQ(*anim, (Discovery{InputFile(AnimationFormat::Avif), 32, 24, 5u}));
}

TEST_F(DiscoverTest, AsksForAlphaPixelFormatsOncePerProcess) {
  (void)discover("webm-vp9-opus");
  counter_->take();
  auto again = discover("webm-vp9-opus");
  ASSERT_TRUE(again);
  EXPECT_EQ(counter_->take(), (std::map<std::string, std::uint64_t>{{"ffprobe", 1}}));
}

TEST_F(DiscoverTest, MissingToolIsCommandNotFound) {
  auto bytes = Bytes::copy_from(Fixtures::get().bytes("png"));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto got = set_.block_on(discover_bytes(tmp_dir_, 30, bytes));
  auto exif = set_.block_on(
      exiftool::check_reorient(tmp_dir_, Discovery{image(ImageFormat::Png), 64, 48, {}}, 30, bytes));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error_code(), "command-not-found");
  EXPECT_EQ(got.error().status_code(), 500u);
  ASSERT_FALSE(exif);
  const auto* process = exif.error().get_if<ExifError::Process>();
  ASSERT_NE(process, nullptr) << exif.error().log_form();
  EXPECT_EQ(process->error.message(),
            "Required command exiftool not found, make sure it exists in vexilo' $PATH");
  EXPECT_EQ(Error(exif.error()).error_code(), "command-not-found");
}

TEST_F(DiscoverTest, FailingOrientationCheckFailsTheDiscovery) {
  // ExifTool refuses some files ffprobe accepts (a JPEG whose start marker is followed by a
  // byte that starts no marker: "Unknown file type"); a stand-in that refuses everything
  // takes its place: the known format does not save the discovery, and the refusal is the
  // client's invalid media, as in the stripping pass. It answers each command of its
  // argument file with the status 1 and the end marker.
  test_media::TempFolder tools("vexilo-failing-exiftool");
  const auto script = tools.path() / "exiftool";
  std::ofstream(script) << "#!/bin/sh\nwhile read -r line; do case \"$line\" in -execute*)\n"
                           "echo 'exiftool: refused' >&2; echo 1; echo \"{ready${line#-execute}}\";;\n"
                           "esac; done\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string path = tools.path().string() + ":" + std::getenv("PATH");
  tool_test::ScopedPath failing(path.c_str());

  counter_->take();
  auto still = discover("png");
  ASSERT_FALSE(still);
  ASSERT_NE(still.error().kind()->get_if<kind::Exiftool>(), nullptr) << still.error().debug_text();
  EXPECT_EQ(still.error().error_code(), "command-failure");
  EXPECT_EQ(still.error().status_code(), 400u);
  EXPECT_EQ(counter_->take(), (std::map<std::string, std::uint64_t>{{"ffprobe", 1}, {"exiftool", 1}}));

  // Animations and videos never meet exiftool, so the stand-in changes nothing for them.
  EXPECT_TRUE(discover("gif-3"));
  EXPECT_TRUE(discover("mp4-h264-aac"));
  EXPECT_EQ(counter_->take(), (std::map<std::string, std::uint64_t>{{"ffprobe", 2}}));
}

TEST_F(DiscoverTest, ToolsRunOneAfterTheOther) {
  // The tools of one upload share its permit's memory: ffprobe ends before the orientation
  // check starts, never beside it. Stand-ins note when they run: an ffprobe that takes its
  // time before the real one answers, and an exiftool that answers every command with no tag.
  test_media::TempFolder tools("vexilo-noting-tools");
  const auto log = tools.path() / "log";
  std::ofstream(tools.path() / "ffprobe") << "#!/bin/sh\necho ffprobe >> '" << log.string()
                                          << "'\nsleep 0.5\n/usr/bin/ffprobe \"$@\"\nstatus=$?\necho ffprobe-end >> '"
                                          << log.string() << "'\nexit $status\n";
  std::ofstream(tools.path() / "exiftool") << "#!/bin/sh\nwhile read -r line; do case \"$line\" in -execute*)\n"
                                              "echo exiftool >> '"
                                           << log.string() << "'; echo 0; echo \"{ready${line#-execute}}\";;\nesac; done\n";
  for (const char* tool : {"ffprobe", "exiftool"})
    std::filesystem::permissions(tools.path() / tool, std::filesystem::perms::owner_all);
  const std::string path = tools.path().string() + ":" + std::getenv("PATH");
  tool_test::ScopedPath noting(path.c_str());
  auto still = discover("png");
  ASSERT_TRUE(still) << still.error().debug_text();
  std::ifstream in(log);
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  EXPECT_EQ(runs, (std::vector<std::string>{"ffprobe", "ffprobe-end", "exiftool"}));
}

TEST_F(DiscoverTest, DetailsComeFromDiscovery) {
  auto gif = set_.block_on(details_from_bytes(tmp_dir_, 30, Bytes::copy_from(Fixtures::get().bytes("gif-3"))));
  ASSERT_TRUE(gif) << gif.error().debug_text();
  EXPECT_EQ(gif->internal_format(), InternalFormat(AnimationFormat::Gif));
  EXPECT_EQ(gif->media_type().to_string(), "image/gif");
  EXPECT_EQ(gif->inner.width, 32);
  EXPECT_EQ(gif->inner.height, 24);
  EXPECT_EQ(gif->inner.frames, std::optional<std::uint32_t>(3));

  auto video = set_.block_on(details_from_bytes(tmp_dir_, 30, Bytes::copy_from(Fixtures::get().bytes("mp4-h264-aac"))));
  ASSERT_TRUE(video) << video.error().debug_text();
  EXPECT_EQ(video->internal_format(), InternalFormat(VideoFormat::Mp4));

  // A discovery failure surfaces unchanged.
  auto text = set_.block_on(details_from_bytes(tmp_dir_, 30, Bytes::copy_from(Fixtures::get().bytes("text"))));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().error_code(), "command-failure");
}

}  // namespace
}  // namespace vex::discover
